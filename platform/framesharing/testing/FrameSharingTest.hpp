#pragma once

// The fixture of every frame-sharing test: a private runtime directory of its own
// (XDG_RUNTIME_DIR points into a fresh temporary directory, inherited by spawned peers), and a
// check that the test leaked no descriptor. Before that check it waits for the process's frame
// sharing thread to end, which it does once the last server and client are gone.

#include "platform/system/testing/TestSupport.hpp"

#include <chrono>
#include <functional>
#include <optional>
#include <string>

namespace kestrow::testing {

class FrameSharingTest : public FdLeakCheckedTest {
protected:
    void SetUp() override;
    void TearDown() override;

    // The directory's path inside this test's runtime directory.
    std::string directoryPath() const;

private:
    std::optional<TemporaryDirectory> m_runtime;
    std::optional<std::string> m_previousRuntime;
};

} // namespace kestrow::testing
