#pragma once

// Ed25519 signatures (libsodium) over whole archive files. The public key is the base64 of its 32
// bytes, as the Info.plist key carries it; a signature is the base64 of 64 bytes, as the feed
// carries it. The file is mapped read-only for the check and unmapped before returning. Plain
// functions; any thread.

#include <expected>
#include <string>

namespace kestrow::update {

// true only when the key and the signature decode to their exact sizes and the signature is that
// key's over every byte of the file. Any failure to read the file fails with a sentence.
std::expected<bool, std::string> verifyFileSignature(int fd, const std::string& publicKeyBase64,
    const std::string& signatureBase64);

bool isValidPublicKey(const std::string& publicKeyBase64);

} // namespace kestrow::update
