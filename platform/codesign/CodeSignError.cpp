/*
 * Builds the text that tools show for an error: a fixed phrase for the kind, then the detail if
 * there is one.
 */
#include "platform/codesign/CodeSignError.hpp"

namespace kestrow::codesign {

namespace {

const char* kindName(CodeSignError::Kind kind)
{
    // Without a default label, compilers can warn here when a new kind has no phrase; the return
    // below covers values outside the enumeration.
    switch (kind) {
    case CodeSignError::Kind::Io:
        return "cannot access file";
    case CodeSignError::Kind::NotSigned:
        return "not signed";
    case CodeSignError::Kind::MalformedSignature:
        return "malformed signature";
    case CodeSignError::Kind::SignatureInvalid:
        return "invalid signature";
    case CodeSignError::Kind::CodeModified:
        return "code modified after signing";
    case CodeSignError::Kind::ProcessGone:
        return "process gone";
    case CodeSignError::Kind::BadInput:
        return "bad input";
    case CodeSignError::Kind::TooLarge:
        return "too large to check";
    case CodeSignError::Kind::Cancelled:
        return "check stopped";
    case CodeSignError::Kind::ForeignCode:
        return "runs code it was not signed with";
    }
    return "error";
}

} // namespace

std::string CodeSignError::message() const
{
    // Keeps a bare ": " from trailing the phrase.
    if (detail.empty())
        return kindName(kind);
    return std::string(kindName(kind)) + ": " + detail;
}

} // namespace kestrow::codesign
