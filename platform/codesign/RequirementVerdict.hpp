#pragma once

// A requirement's answer about a program together with the reason for a refusal, for those who
// report refusals (a tool, or a debug line of the kit or the service). The reason is one line of
// text for a person; nothing should parse it. A value type.
//
// The reason is built only when the answer is no; a yes costs what isSatisfiedBy costs. Its forms:
//   requirement does not parse at offset 12: expected a string
//   not signed: no signature                          the verification failed: CodeSignError::message()
//   code modified after signing: the code does not match its signed hash
//   requirement not met: anchor apple generic (untrusted anchor (unable to get local issuer certificate))
//   requirement not met: identifier "a.b" (the identifier is "a.c")
//   requirement not met: entitlement["k"] = "v" (not granted)
//   requirement not met: certificate leaf[subject.OU] = "T1" or (…) (signed by team "T2" as "a.b", chain to an ordinary anchor)
// The clause is the smallest part of the requirement that fails (see Requirement::unmetClause), in
// requirement syntax; the parenthesis says what the signature has instead.
//
// The same refusal is kept as facts too, for those who put it in other words (the kit tells a
// developer what to fix in their build): which way it failed, the verification's error, or the
// signature with every condition it fails.

#include "platform/codesign/CodeSignError.hpp"
#include "platform/codesign/Requirement.hpp"

#include <optional>
#include <string>
#include <vector>

namespace kestrow::codesign {

struct RequirementVerdict {
    enum class Failure {
        none,        // satisfied
        unparsed,    // the requirement text does not parse
        unverified,  // the program's signature could not be verified at all: verificationError
        unmet,       // verified, but its signature does not meet the requirement: unmetConditions
    };

    // A verdict not reached (default-made) refuses: unverified, for want of anything verified.
    Failure failure = Failure::unverified;
    std::string reason;  // empty when satisfied
    std::optional<CodeSignError> verificationError;          // unverified
    std::optional<SignatureInfo> signature;                  // unmet: what the signature says
    std::vector<Requirement::Condition> unmetConditions;     // unmet: Requirement::unmetConditions

    bool satisfied() const { return failure == Failure::none; }

    static RequirementVerdict of(const Requirement& requirement, const SignatureInfo& signature);
    static RequirementVerdict unverified(const CodeSignError& error);
    static RequirementVerdict unparsed(const RequirementError& error);
    // A requirement refused for a reason of the caller's (say, one too long to parse).
    static RequirementVerdict unparsed(std::string reason);
};

} // namespace kestrow::codesign
