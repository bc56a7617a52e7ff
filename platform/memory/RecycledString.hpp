#pragma once

// Strings whose room is reused (Recycled.hpp): a message's identifiers and names, mostly longer
// than a string's room inside itself. A string of a message's value list goes back to the same
// shelf with its list; a received string kept past its message goes back when its RecycledString
// goes (say, captured in work for another queue); and a string to be sent is best made with
// recycledCopy.

#include "platform/memory/Recycled.hpp"
#include "platform/memory/RecycledVectors.hpp"

#include <string>
#include <string_view>

namespace kestrow::memory {

using RecycledStrings = RecycledVectors<std::string, 256, 256, 16 * 1024>;
using RecycledString = Recycled<std::string, RecycledStrings>;

// A copy of text in room that an earlier string gave back, for a message about to be sent.
inline RecycledString recycledCopy(std::string_view text)
{
    auto copy = RecycledString::withRoom(text.size());
    copy.assign(text);
    return copy;
}

} // namespace kestrow::memory
