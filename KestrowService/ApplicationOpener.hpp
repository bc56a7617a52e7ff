#pragma once

// Opens an app bundle the way a desktop opens an application: its main executable
// (<bundle>/Contents/MacOS/<CFBundleExecutable of its Info.plist>) is started with exactly the
// given arguments, detached from the caller and never waited for.
//
// The program is started as system::spawn starts a detached program: in a session of its own,
// with standard input, output and error on /dev/null and no other descriptor of the caller, no
// shell, never the caller's child and no zombie. The executable name must be a single file name
// of Contents/MacOS. Only the start is reported (a missing or unsafe executable name, a program
// that cannot be executed); whether the program then runs is not observed.
//
// Any thread; it blocks only until the program has been executed.

#include "platform/system/Error.hpp"

#include <expected>
#include <filesystem>
#include <string>
#include <vector>

namespace kestrow {

std::expected<void, Error> openApplication(const std::filesystem::path& appURL, const std::vector<std::string>& arguments);

} // namespace kestrow
