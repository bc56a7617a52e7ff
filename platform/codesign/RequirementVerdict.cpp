/*
 * Turns an evaluated signature, a verification error or a parse error into a verdict, each time
 * starting from a default-made one that refuses, so that only the satisfied branch of of() grants.
 */
#include "platform/codesign/RequirementVerdict.hpp"

namespace kestrow::codesign {

RequirementVerdict RequirementVerdict::of(const Requirement& requirement, const SignatureInfo& signature)
{
    RequirementVerdict verdict;
    if (requirement.isSatisfiedBy(signature)) {
        verdict.failure = Failure::none;
        return verdict;
    }
    verdict.reason = "requirement not met";
    // unmetClause gives nothing for a satisfied signature, so its result is tested before use and
    // the reason can stand without a clause.
    if (auto unmet = requirement.unmetClause(signature))
        verdict.reason += ": " + unmet->clause + " (" + unmet->found + ")";
    verdict.failure = Failure::unmet;
    // Copied, so the verdict can outlive the signature it was made from.
    verdict.signature = signature;
    verdict.unmetConditions = requirement.unmetConditions(signature);
    return verdict;
}

RequirementVerdict RequirementVerdict::unverified(const CodeSignError& error)
{
    RequirementVerdict verdict;
    verdict.reason = error.message();
    verdict.failure = Failure::unverified;
    verdict.verificationError = error;
    return verdict;
}

RequirementVerdict RequirementVerdict::unparsed(const RequirementError& error)
{
    return unparsed("requirement does not parse at offset " + std::to_string(error.offset) + ": " + error.message);
}

RequirementVerdict RequirementVerdict::unparsed(std::string reason)
{
    RequirementVerdict verdict;
    verdict.reason = std::move(reason);
    verdict.failure = Failure::unparsed;
    return verdict;
}

} // namespace kestrow::codesign
