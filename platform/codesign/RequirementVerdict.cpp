/*
 * Turns a requirement's answer into a verdict whose reason is worked out only after isSatisfiedBy
 * has said no.
 */
#include "platform/codesign/RequirementVerdict.hpp"

namespace kestrow::codesign {

RequirementVerdict RequirementVerdict::of(const Requirement& requirement, const SignatureInfo& signature)
{
    if (requirement.isSatisfiedBy(signature))
        return { true, {} };
    auto unmet = requirement.unmetClause(signature);
    // Keeps a refusal a refusal, with a plain reason, when no clause can be named.
    if (!unmet)
        return { false, "requirement not met" };
    return { false, "requirement not met: " + unmet->clause + " (" + unmet->found + ")" };
}

RequirementVerdict RequirementVerdict::unparsed(const RequirementError& error)
{
    return { false, "requirement does not parse at offset " + std::to_string(error.offset) + ": " + error.message };
}

} // namespace kestrow::codesign
