#pragma once

// Prints a property-list encoding by its name, so that tests run over both encodings read
// "xml" and "binary" in their names and failure messages instead of a byte dump. Tests only.

#include "platform/plist/PropertyList.hpp"

#include <ostream>

namespace kestrow::plist {

inline void PrintTo(Format format, std::ostream* out)
{
    *out << (format == Format::xml ? "xml" : "binary");
}

} // namespace kestrow::plist
