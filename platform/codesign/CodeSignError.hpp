#pragma once

// Why a signature could not be made, read or trusted. Every failure of this layer is one of these
// kinds; the detail is a sentence for a tool's user and is never logged by the layer itself.

#include <string>

namespace kestrow::codesign {

struct CodeSignError {
    enum class Kind {
        Io,                  // a file could not be opened, read or written
        NotSigned,           // no signature trailer at the end of the file
        MalformedSignature,  // a trailer, signed data or signed content that does not parse
        SignatureInvalid,    // the signed data does not verify against its own signer
        CodeModified,        // the bytes before the signature are not the bytes that were signed
        ProcessGone,         // the process exited, or its pid now names another process
        BadInput,            // an argument of the caller (identity, identifier, entitlements) is unusable
        TooLarge,            // more code than a check hashes (ProcessVerifier::maximumHashedCodeSize)
        Cancelled,           // the check was stopped: nobody waits for it any more, or it ran out of time
        ForeignCode,         // the process runs code besides its signed program (ProcessCode.hpp)
    };

    Kind kind = Kind::Io;
    std::string detail;

    static CodeSignError make(Kind kind, std::string detail) { return CodeSignError { kind, std::move(detail) }; }

    // "<kind>: <detail>", for tools that tell their user what went wrong.
    std::string message() const;
};

} // namespace kestrow::codesign
