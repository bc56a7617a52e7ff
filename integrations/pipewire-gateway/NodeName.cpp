#include "NodeName.hpp"

namespace kestrow::pipewire {

std::string nodeNameFor(std::string_view serverName)
{
    std::string name;
    for (unsigned char c : serverName)
        name += (c < 0x20 || c == 0x7f) ? '_' : static_cast<char>(c);
    if (name.size() > maxNodeNameLength) {
        size_t end = maxNodeNameLength;
        // Back up over continuation bytes (10xxxxxx) so that no character is cut in two.
        while (end > 0 && (static_cast<unsigned char>(name[end]) & 0xc0) == 0x80)
            --end;
        name.resize(end);
    }
    if (name.empty())
        name = fallbackNodeName;
    return name;
}

} // namespace kestrow::pipewire
