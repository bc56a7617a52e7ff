#pragma once

// The sentences that tell the user why a step of an update failed, made from the errno of the
// failing call. This is the one place that maps an errno to its cause, so that each message names
// the real one: a folder the user may not write to, a read-only file system, a full disk or quota,
// or, for anything else, the system's own description of the error. Plain functions; any thread.

#include <filesystem>
#include <string>

namespace kestrow::update {

enum class UpdateStep {
    download, // the archive is written to a file beside the bundle (or in the temporary folder)
    prepare,  // a staging folder is made beside the bundle
    unpack,   // the archive is unpacked into the staging folder
    replace,  // the new bundle takes the old one's place
};

// "<what failed>: <cause>." where folder is the folder that was being written.
std::string failureMessage(UpdateStep step, const std::filesystem::path& folder, int error);

} // namespace kestrow::update
