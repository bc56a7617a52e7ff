/*
 * Verifies a detached Ed25519 signature by mapping the file and passing it to libsodium as one
 * message. Key and signature are decoded to fixed sizes first, so malformed ones give false before
 * the file is touched, while an unreadable file gives an error.
 */
#include "platform/update/SignatureVerifier.hpp"

#include "platform/system/System.hpp"

#include <mutex>
#include <optional>
#include <sodium.h>
#include <sys/mman.h>
#include <vector>

namespace kestrow::update {

namespace {

std::optional<std::vector<unsigned char>> decodeBase64(const std::string& text, size_t exactSize)
{
    // The spare byte lets a text that is one byte too long decode and then fail the length test:
    // 33 bytes for a 32-byte key. Longer ones fail in libsodium, as do trailing characters, since
    // no end pointer is passed.
    std::vector<unsigned char> bytes(exactSize + 1);
    size_t length = 0;
    if (sodium_base642bin(bytes.data(), bytes.size(), text.data(), text.size(), nullptr, &length, nullptr,
            sodium_base64_VARIANT_ORIGINAL) != 0 || length != exactSize)
        return std::nullopt;
    bytes.resize(exactSize);
    return bytes;
}

class Mapping {
public:
    Mapping(void* address, size_t size) : m_address(address), m_size(size) {}
    Mapping(const Mapping&) = delete;
    Mapping& operator=(const Mapping&) = delete;
    ~Mapping()
    {
        if (m_address != MAP_FAILED)
            ::munmap(m_address, m_size);
    }
    const unsigned char* data() const { return static_cast<const unsigned char*>(m_address); }
    bool valid() const { return m_address != MAP_FAILED; }

private:
    void* m_address;
    size_t m_size;
};

} // namespace

bool isValidPublicKey(const std::string& publicKeyBase64)
{
    // Tests the encoding and the length only, not whether the bytes form a usable key.
    return decodeBase64(publicKeyBase64, crypto_sign_PUBLICKEYBYTES).has_value();
}

std::expected<bool, std::string> verifyFileSignature(int fd, const std::string& publicKeyBase64,
    const std::string& signatureBase64)
{
    static std::once_flag initialised;
    std::call_once(initialised, [] {
        // Fails only without a usable random source, which verification does not need.
        if (sodium_init() < 0)
            return;
    });
    auto key = decodeBase64(publicKeyBase64, crypto_sign_PUBLICKEYBYTES);
    auto signature = decodeBase64(signatureBase64, crypto_sign_BYTES);
    if (!key || !signature)
        return false;
    auto st = system::fstat(fd);
    if (!st)
        return std::unexpected("The downloaded update cannot be read.");
    size_t size = static_cast<size_t>(st->st_size);
    // mmap() refuses a length of zero, so an empty file is checked as an empty message without a
    // mapping.
    if (size == 0)
        return crypto_sign_verify_detached(signature->data(), nullptr, 0, key->data()) == 0;
    Mapping mapping(::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0), size);
    if (!mapping.valid())
        return std::unexpected("The downloaded update cannot be read.");
    return crypto_sign_verify_detached(signature->data(), mapping.data(), size, key->data()) == 0;
}

} // namespace kestrow::update
