#pragma once

#include "platform/system/Export.hpp"

// When the service asks the host app to check for updates: the argument it opens the app with, the
// least time between two requests, and the pure decision. The time of the last request is stored by
// the service's update launcher as the date "LastUpdateRequest" in its user defaults. No state; any
// thread.

#include "kit/Date.hpp"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kestrow::BridgeUpdateRequest {

inline constexpr std::string_view launchArgument = "--check-for-updates";
inline constexpr std::chrono::duration<double> interval { 86400.0 };
inline constexpr std::string_view lastRequestKey = "LastUpdateRequest";

// true when the app is to be opened now: the installed build (CFBundleVersion) is a whole number,
// written as an optional sign and decimal digits only, that fits 64 bits and is below the positive
// required build, and either no request was made yet, at least `interval` has passed since the last
// one, or the clock now stands before it. Reads no clock and no storage.
KESTROW_EXPORT bool shouldOpenApp(const std::optional<std::string>& installedBuild, int64_t requiredBuild,
    std::optional<Date> lastRequest, Date now);

} // namespace kestrow::BridgeUpdateRequest
