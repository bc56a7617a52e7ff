#include "platform/codesign/ProcessRequirement.hpp"

#include "platform/codesign/ProcessVerifier.hpp"
#include "platform/codesign/Requirement.hpp"
#include "platform/system/NeverDestroyed.hpp"

#include <map>
#include <memory>
#include <mutex>

namespace kestrow::codesign {

namespace {

// Connections ask with the same few texts over and over; parsing one costs more than the rest of a
// cached check, so parsed texts are kept. Bounded: when full, the cache starts over.
std::shared_ptr<const Requirement> parsedRequirement(std::string_view text)
{
    constexpr size_t capacity = 16;
    struct Cache {
        std::mutex mutex;
        std::map<std::string, std::shared_ptr<const Requirement>, std::less<>> parsed;
    };
    static system::NeverDestroyed<Cache> cache;
    auto& [mutex, parsed] = cache.get();
    std::lock_guard lock(mutex);
    if (auto entry = parsed.find(text); entry != parsed.end())
        return entry->second;
    auto requirement = Requirement::parse(text);
    auto result = requirement ? std::make_shared<const Requirement>(std::move(*requirement)) : nullptr;
    if (parsed.size() >= capacity)
        parsed.clear();
    parsed.emplace(std::string(text), result);
    return result;
}

RequirementVerdict verdictFor(const VerificationResult& signature, std::string_view requirementText)
{
    if (requirementText.size() > Requirement::maximumLength)
        return RequirementVerdict::unparsed(RequirementError { 0, "requirement too long" });
    auto requirement = parsedRequirement(requirementText);
    if (!requirement) {
        // Parse failures are not kept with their errors; parsing again tells what it was.
        auto parsed = Requirement::parse(requirementText);
        return parsed ? RequirementVerdict::unparsed("requirement refused") : RequirementVerdict::unparsed(parsed.error());
    }
    if (!signature)
        return RequirementVerdict::unverified(signature.error());
    return RequirementVerdict::of(*requirement, **signature);
}

} // namespace

bool processSatisfiesRequirement(pid_t pid, int pidfd, std::string_view requirementText)
{
    return processRequirementVerdict(pid, pidfd, requirementText).satisfied;
}

bool executableSatisfiesRequirement(int executable, std::string_view requirementText)
{
    return executableRequirementVerdict(executable, requirementText).satisfied;
}

RequirementVerdict executableRequirementVerdict(int executable, std::string_view requirementText)
{
    return verdictFor(ProcessVerifier::shared().verifyFile(executable), requirementText);
}

RequirementVerdict processRequirementVerdict(pid_t pid, int pidfd, std::string_view requirementText)
{
    return verdictFor(ProcessVerifier::shared().verify(pid, pidfd), requirementText);
}

} // namespace kestrow::codesign
