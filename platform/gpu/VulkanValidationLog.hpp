#pragma once

#include "platform/system/Export.hpp"

// The error messages that the Khronos validation layer reported through a debug messenger, kept
// for whoever asked for validation (tests fail on any; tools print them). Nothing is logged: the
// messages are only stored.
//
// Written from whatever thread the driver or layer reports on, read from any thread.

#include <mutex>
#include <string>
#include <vector>

namespace kestrow::gpu {

class KESTROW_EXPORT VulkanValidationLog {
public:
    void record(std::string message);
    std::vector<std::string> errors() const;

private:
    // Enough to show what went wrong without letting a flood of repeats grow without bound.
    static constexpr size_t maxMessages = 100;

    mutable std::mutex m_mutex;
    std::vector<std::string> m_errors;
};

} // namespace kestrow::gpu
