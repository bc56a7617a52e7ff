#pragma once

// Opens an app bundle the way a desktop opens an application: its main executable
// (<bundle>/Contents/MacOS/<CFBundleExecutable of its Info.plist>) is started with exactly the
// given arguments, detached from the caller and never waited for.
//
// The program runs in a session of its own, with standard input, output and error on /dev/null
// and no descriptor of the caller except those three. No shell is involved. It is started through
// a short-lived intermediate process that the caller reaps at once, so the program is never the
// caller's child and leaves no zombie behind. Only the start is reported (a missing or unsafe
// executable name, or a failed fork); whether the program then runs is not observed.
//
// Any thread; it blocks only for the intermediate process, which exits right after its fork.

#include "platform/system/Error.hpp"

#include <expected>
#include <filesystem>
#include <string>
#include <vector>

namespace kestrow {

std::expected<void, Error> openApplication(const std::filesystem::path& appURL, const std::vector<std::string>& arguments);

} // namespace kestrow
