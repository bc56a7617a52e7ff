#pragma once

// Starts the bundle's program (Contents/MacOS/<CFBundleExecutable> of its Info.plist, which must be
// a single file name) detached, as system::spawn does: in a session of its own, never the caller's
// child, without waiting for it and without a shell; the caller quits right after. Also how anyone
// opens the app with arguments. Fails when the program cannot be executed. Any thread.

#include <expected>
#include <filesystem>
#include <string>
#include <vector>

namespace kestrow::update {

std::expected<void, std::string> relaunchBundle(const std::filesystem::path& bundle,
    const std::vector<std::string>& arguments = {});

} // namespace kestrow::update
