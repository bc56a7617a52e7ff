/*
 * Joins a clause for the failed step and a clause for the errno into one sentence. ENOSPC while
 * unpacking in /opt gives "The update could not be unpacked: there is no space left on the disk
 * that holds /opt."
 */
#include "platform/update/UpdateFailure.hpp"

#include <cerrno>
#include <system_error>

namespace kestrow::update {

namespace {

std::string whatFailed(UpdateStep step)
{
    switch (step) {
    case UpdateStep::download:
        return "The update could not be downloaded";
    case UpdateStep::prepare:
        return "The update could not be prepared";
    case UpdateStep::unpack:
        return "The update could not be unpacked";
    case UpdateStep::replace:
        return "The new build could not take the place of the installed one";
    }
    // Reached only by a value outside the enumeration. Without a default case, compilers can warn
    // when a new step is not handled.
    return "The update failed";
}

// Returns a fragment without a full stop; failureMessage() adds the punctuation.
std::string cause(const std::filesystem::path& folder, int error)
{
    switch (error) {
    case EACCES:
    case EPERM:
        return "you do not have permission to write to " + folder.string();
    case EROFS:
        return folder.string() + " is on a read-only file system";
    case ENOSPC:
        return "there is no space left on the disk that holds " + folder.string();
    case EDQUOT:
        return "your disk quota on the disk that holds " + folder.string() + " is used up";
    default:
        return std::system_category().message(error) + " (in " + folder.string() + ")";
    }
}

} // namespace

std::string failureMessage(UpdateStep step, const std::filesystem::path& folder, int error)
{
    return whatFailed(step) + ": " + cause(folder, error) + ".";
}

} // namespace kestrow::update
