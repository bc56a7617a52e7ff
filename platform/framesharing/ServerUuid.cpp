/*
 * Turns sixteen random bytes from the kernel into a textual identifier and checks whether a given
 * string has that same form, so what the first function returns passes the second.
 */
#include "platform/framesharing/ServerUuid.hpp"

#include "platform/system/System.hpp"

#include <array>
#include <cstdint>
#include <sys/random.h>

namespace kestrow::framesharing {

namespace {

constexpr bool isHyphenPosition(size_t i)
{
    return i == 8 || i == 13 || i == 18 || i == 23;
}

} // namespace

std::expected<std::string, Error> makeServerUuid()
{
    std::array<uint8_t, 16> bytes {};
    size_t filled = 0;
    while (filled < bytes.size()) {
        // getrandom() may deliver fewer bytes than asked, so each round continues at filled.
        auto n = system::retryOnEintr([&] { return ::getrandom(bytes.data() + filled, bytes.size() - filled, 0); });
        if (n < 0)
            return std::unexpected(Error::fromErrno("getrandom"));
        filled += static_cast<size_t>(n);
    }
    // Only the high bits are replaced: a byte 0xab becomes 0x4b here, and 0xff becomes 0xbf in the
    // next line.
    bytes[6] = static_cast<uint8_t>((bytes[6] & 0x0f) | 0x40); // version 4
    bytes[8] = static_cast<uint8_t>((bytes[8] & 0x3f) | 0x80); // RFC 4122 variant

    static constexpr char digits[] = "0123456789abcdef";
    std::string text;
    text.reserve(36);
    for (size_t i = 0; i < bytes.size(); ++i) {
        // Hyphens before these bytes land at text positions 8, 13, 18 and 23, as
        // isHyphenPosition() expects: six bytes and one hyphen put the second at 13.
        if (i == 4 || i == 6 || i == 8 || i == 10)
            text += '-';
        text += digits[bytes[i] >> 4];
        text += digits[bytes[i] & 0x0f];
    }
    return text;
}

bool isServerUuid(std::string_view text)
{
    if (text.size() != 36)
        return false;
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (isHyphenPosition(i) ? c != '-' : !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
            return false;
    }
    return true;
}

} // namespace kestrow::framesharing
