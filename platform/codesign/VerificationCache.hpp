#pragma once

// Verification results keyed by the identity of the file they were computed from: device, inode,
// size, modification and status-change times. Any write to the file, or its replacement, changes
// the key, so a cached result is never applied to other bytes. Bounded: when full, the entry used
// least recently goes. Failures are cached too, so a peer cannot make every connection re-read an
// unsigned program. A result comes in two parts, as it is worked out: the signature (cheap), and
// whether the code matches it (the hash), which stays unknown until a check needed it.
//
// Not synchronised: its owner (ProcessVerifier) holds a mutex around every call.

#include "platform/codesign/CodeSignError.hpp"
#include "platform/codesign/SignatureInfo.hpp"

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <sys/stat.h>
#include <vector>

namespace kestrow::codesign {

struct FileIdentity {
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    timespec modified {};
    timespec changed {};

    static FileIdentity of(const struct stat& status);
    bool operator==(const FileIdentity& other) const;
};

using VerificationResult = std::expected<std::shared_ptr<const SignatureInfo>, CodeSignError>;

struct SignedCode;

struct CachedVerification {
    std::expected<std::shared_ptr<const SignedCode>, CodeSignError> signature;
    // Whether the code matches the signature's hash; unknown until a check needed to know.
    std::optional<std::expected<void, CodeSignError>> code;
};

class VerificationCache {
public:
    explicit VerificationCache(size_t capacity) : m_capacity(capacity) { }

    std::optional<CachedVerification> find(const FileIdentity& file);
    void insert(const FileIdentity& file, CachedVerification result);
    void clear() { m_entries.clear(); }
    size_t size() const { return m_entries.size(); }

private:
    struct Entry {
        FileIdentity file;
        CachedVerification result;
        uint64_t lastUse = 0;
    };

    size_t m_capacity;
    uint64_t m_clock = 0;
    std::vector<Entry> m_entries;
};

} // namespace kestrow::codesign
