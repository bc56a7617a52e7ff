/*
 * Checks that failureMessage turns an update step, a path and an errno value into the exact
 * sentence a user reads, with one test body fed by a table of cases and the path fixed to
 * /opt/apps.
 */
#include "platform/system/testing/NamedCase.hpp"
#include "platform/update/UpdateFailure.hpp"

#include <cerrno>
#include <gtest/gtest.h>

namespace kestrow::update {
namespace {

struct FailureCase : kestrow::testing::NamedCase {
    // The step picks the opening clause: in the cases below, unpack gives "The update could not be
    // unpacked" whichever error follows.
    UpdateStep step;
    int error;
    std::string expected;
};

class UpdateFailureTest : public ::testing::TestWithParam<FailureCase> {};

// Each cause is named as what it is: a folder that may not be written to is not a full disk.
TEST_P(UpdateFailureTest, TheMessageNamesTheStepAndTheRealCause)
{
    auto message = failureMessage(GetParam().step, "/opt/apps", GetParam().error);
    EXPECT_EQ(message, GetParam().expected);
}

// EACCES and EPERM share one wording for the cause, while EIO falls back to the system's own error
// text, so that case expects the C library's English message.
INSTANTIATE_TEST_SUITE_P(Causes, UpdateFailureTest, ::testing::Values(
    FailureCase { "PermissionDenied", UpdateStep::prepare, EACCES, "The update could not be prepared: you do not have permission to write to /opt/apps." },
    FailureCase { "OperationNotPermitted", UpdateStep::replace, EPERM, "The new build could not take the place of the installed one: you do not have permission to write to /opt/apps." },
    FailureCase { "ReadOnlyFileSystem", UpdateStep::unpack, EROFS, "The update could not be unpacked: /opt/apps is on a read-only file system." },
    FailureCase { "NoSpace", UpdateStep::download, ENOSPC, "The update could not be downloaded: there is no space left on the disk that holds /opt/apps." },
    FailureCase { "QuotaUsedUp", UpdateStep::unpack, EDQUOT, "The update could not be unpacked: your disk quota on the disk that holds /opt/apps is used up." },
    FailureCase { "AnyOtherError", UpdateStep::prepare, EIO, "The update could not be prepared: Input/output error (in /opt/apps)." }),
    kestrow::testing::caseName);

} // namespace
} // namespace kestrow::update
