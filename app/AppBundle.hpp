#pragma once

// Where the running app's bundle is: the program lies at <bundle>/Contents/MacOS/<name>, so the
// bundle is three levels above /proc/self/exe. Plain functions; any thread.

#include <filesystem>
#include <string>

std::filesystem::path mainBundle();

// CFBundleIdentifier of the bundle's Info.plist, the app's defaults domain; "org.kestrow.Kestrow"
// when it is missing or not a usable domain name.
std::string bundleIdentifier(const std::filesystem::path& bundle);
