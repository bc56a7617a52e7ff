#pragma once

// Signs a file as it stands without reading its code: the signature claims every byte before it,
// with a hash of zeros. For tests of what a check costs before it reaches the hash (a sparse file
// of many gigabytes signed in moments); any check that does hash such a file finds it modified.

#include "platform/codesign/CodeSignError.hpp"
#include "platform/codesign/Entitlements.hpp"
#include "platform/codesign/SigningIdentity.hpp"

#include <expected>
#include <filesystem>
#include <string>

namespace kestrow::codesign::testing {

std::expected<void, CodeSignError> signWithoutHashing(const std::filesystem::path& file, const SigningIdentity& identity,
    const std::string& identifier, const Entitlements& entitlements);

} // namespace kestrow::codesign::testing
