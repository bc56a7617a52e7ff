#pragma once

// The service's only way of stopping during startup: prints
//   <source file>:<line>: Fatal error: <message>
// to standard error, with the position of the call, and aborts (no core file is written).

#include <source_location>
#include <string_view>

namespace kestrow {

[[noreturn]] void fatalError(std::string_view message, std::source_location location = std::source_location::current());

} // namespace kestrow
