#pragma once

// The real service from the build's bundle in a private user session, for the benchmarks that
// start it (kestrow_add_service_bench gives them KESTROW_SERVICE_PROGRAM).
//
// PrivateSession is a TestUserSession that trusts the development identity and has a data folder
// of its own as well (XDG_DATA_HOME), so that the service's running marker stays out of the
// user's. startService() starts the service in the session set up last; the processes started
// after it (the service, receivers) inherit the session.

#include "kit/testing/TestUserSession.hpp"
#include "platform/codesign/DevelopmentConfiguration.hpp"
#include "platform/system/testing/ChildProcess.hpp"

#include <cstdlib>
#include <filesystem>
#include <memory>

namespace kestrow::bench {

class PrivateSession : public kestrow::testing::TestUserSession {
public:
    PrivateSession()
        : TestUserSession(std::filesystem::path(KESTROW_DEV_IDENTITY_DIR) / "ca.pem")
    {
        ::setenv("XDG_DATA_HOME", (root() / "data").c_str(), 1);
    }
};

// Null when it does not start.
inline std::unique_ptr<kestrow::testing::ChildProcess> startService(
    kestrow::testing::ChildProcess::ErrorOutput errorOutput = kestrow::testing::ChildProcess::ErrorOutput::inherited)
{
    return kestrow::testing::ChildProcess::spawn({ KESTROW_SERVICE_PROGRAM }, errorOutput);
}

} // namespace kestrow::bench
