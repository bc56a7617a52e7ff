/*
 * Answers whether a program meets a requirement text, as a yes or no or as a verdict carrying the
 * reason. The text becomes a parsed requirement first, so a malformed one is refused before the
 * process or file is looked at. The process path then verifies the whole program, code included,
 * and evaluates the requirement last; the file path lets judgeFile weigh the signature's facts
 * before hashing. The parsed texts are the state shared between calls, guarded by their own mutex.
 */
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
        // A null value records a text that failed to parse; std::less<> lets find take the
        // string_view without building a string.
        std::map<std::string, std::shared_ptr<const Requirement>, std::less<>> parsed;
    };
    static system::NeverDestroyed<Cache> cache;
    auto& [mutex, parsed] = cache.get();
    // Held through the parse too, so simultaneous callers with the same new text parse it once.
    std::lock_guard lock(mutex);
    if (auto entry = parsed.find(text); entry != parsed.end())
        return entry->second;
    auto requirement = Requirement::parse(text);
    auto result = requirement ? std::make_shared<const Requirement>(std::move(*requirement)) : nullptr;
    // With 16 texts kept, a 17th distinct one empties the map and is then stored alone;
    // requirements already handed out live on through their shared_ptr.
    if (parsed.size() >= capacity)
        parsed.clear();
    parsed.emplace(std::string(text), result);
    return result;
}

std::expected<std::shared_ptr<const Requirement>, RequirementVerdict> requirementFor(std::string_view requirementText)
{
    // Checked before the lookup, so an overlong text is neither parsed nor copied into the cache
    // as a key.
    if (requirementText.size() > Requirement::maximumLength)
        return std::unexpected(RequirementVerdict::unparsed(RequirementError { 0, "requirement too long" }));
    auto requirement = parsedRequirement(requirementText);
    if (!requirement) {
        // Parse failures are not kept with their errors; parsing again tells what it was.
        auto parsed = Requirement::parse(requirementText);
        // error() may be read only when this second parse failed too, hence the fixed message
        // otherwise.
        return std::unexpected(parsed ? RequirementVerdict::unparsed("requirement refused") : RequirementVerdict::unparsed(parsed.error()));
    }
    return requirement;
}

} // namespace

bool processSatisfiesRequirement(pid_t pid, int pidfd, std::string_view requirementText)
{
    return processRequirementVerdict(pid, pidfd, requirementText).satisfied();
}

bool executableSatisfiesRequirement(int executable, std::string_view requirementText, std::stop_token stop)
{
    return executableRequirementVerdict(executable, requirementText, std::move(stop)).satisfied();
}

RequirementVerdict executableRequirementVerdict(int executable, std::string_view requirementText, std::stop_token stop)
{
    auto requirement = requirementFor(requirementText);
    if (!requirement)
        return requirement.error();
    // The local shared_ptr keeps the requirement alive during a long hash, even if another thread
    // empties the cache.
    return ProcessVerifier::shared().judgeFile(executable, **requirement, std::move(stop));
}

RequirementVerdict processRequirementVerdict(pid_t pid, int pidfd, std::string_view requirementText)
{
    auto requirement = requirementFor(requirementText);
    if (!requirement)
        return requirement.error();
    auto signature = ProcessVerifier::shared().verify(pid, pidfd);
    if (!signature)
        return RequirementVerdict::unverified(signature.error());
    return RequirementVerdict::of(**requirement, **signature);
}

} // namespace kestrow::codesign
