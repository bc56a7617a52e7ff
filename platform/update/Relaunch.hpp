#pragma once

// Starts the bundle's program (Contents/MacOS/<CFBundleExecutable> of its Info.plist) in a session
// of its own, without waiting for it and without a shell; the caller quits right after. Also how
// anyone opens the app with arguments. Any thread.

#include <expected>
#include <filesystem>
#include <string>
#include <vector>

namespace kestrow::update {

std::expected<void, std::string> relaunchBundle(const std::filesystem::path& bundle,
    const std::vector<std::string>& arguments = {});

} // namespace kestrow::update
