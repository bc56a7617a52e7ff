#pragma once

// A private user session for one test or benchmark: a runtime directory (0700) and a
// configuration directory in a temporary directory, set as XDG_RUNTIME_DIR and XDG_CONFIG_HOME of
// this process (and so of the processes it starts), with the given CA as the user's only trust
// anchor. Services and clients started under it find each other there and nowhere else.
//
// The variables stay set after the session goes; the next session replaces them. One at a time.

#include "platform/system/testing/TestSupport.hpp"

#include <filesystem>

namespace kestrow::testing {

class TestUserSession {
public:
    explicit TestUserSession(const std::filesystem::path& trustAnchor);

    const std::filesystem::path& root() const { return m_root.path(); }
    std::filesystem::path runtimeDirectory() const { return root() / "run"; }

private:
    TemporaryDirectory m_root;
};

} // namespace kestrow::testing
