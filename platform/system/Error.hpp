#pragma once

#include "platform/system/Export.hpp"

// The error of a failed platform call: which call failed and the errno it left.
// Fallible platform calls return std::expected<T, Error>; nothing here throws.

#include <cerrno>
#include <string>

namespace kestrow {

struct KESTROW_EXPORT Error {
    std::string call;
    int code = 0;

    static Error fromErrno(std::string call) { return Error{std::move(call), errno}; }
    static Error withCode(std::string call, int code) { return Error{std::move(call), code}; }

    // "call: strerror(code)", for tools that tell their user what went wrong.
    std::string message() const;
};

} // namespace kestrow
