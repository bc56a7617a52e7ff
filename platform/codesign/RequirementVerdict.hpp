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

#include "platform/codesign/CodeSignError.hpp"
#include "platform/codesign/Requirement.hpp"

#include <string>

namespace kestrow::codesign {

struct RequirementVerdict {
    bool satisfied = false;
    std::string reason;  // empty when satisfied

    static RequirementVerdict of(const Requirement& requirement, const SignatureInfo& signature);
    static RequirementVerdict unverified(const CodeSignError& error) { return { false, error.message() }; }
    static RequirementVerdict unparsed(const RequirementError& error);
};

} // namespace kestrow::codesign
