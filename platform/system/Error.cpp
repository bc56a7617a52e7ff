/*
 * Formats an error for people, as in "bind: Permission denied".
 */
#include "platform/system/Error.hpp"

#include <cstring>

namespace kestrow {

std::string Error::message() const
{
    return call + ": " + std::strerror(code);
}

} // namespace kestrow
