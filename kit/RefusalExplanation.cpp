/*
 * Checks the running program against the client requirement and words the outcome for a developer.
 * thisProgram gathers Facts: the verdict on /proc/self/exe, the state of each anchor folder and,
 * only when the verdict is satisfied, a finding about other code in the process. sentence works
 * from those Facts alone and branches on the kind of failure: unverified words a failed
 * verification, while unmet turns failed conditions into clauses through helpers such as
 * untrustedChain and otherTeam. The advice shared between messages is held in constants at the
 * top.
 */
#include "kit/RefusalExplanation.hpp"

#include "kit/InQuotes.hpp"

#include "platform/codesign/AnchorStore.hpp"
#include "platform/codesign/ProcessCode.hpp"
#include "platform/codesign/ProcessRequirement.hpp"
#include "platform/codesign/ProcessVerifier.hpp"
#include "platform/system/System.hpp"

#include <algorithm>
#include <fcntl.h>
#include <sys/stat.h>

namespace kestrow::RefusalExplanation {

namespace {

using Condition = codesign::Requirement::Condition;
using ConditionKind = codesign::Requirement::Node::Kind;
using ErrorKind = codesign::CodeSignError::Kind;

constexpr std::string_view appGroupsKey = "com.apple.security.application-groups";
constexpr std::string_view teamIdentifierKey = "com.apple.developer.team-identifier";

constexpr std::string_view howToSign = "sign it after every link, with kestrowkit_sign_executable in CMake or "
                                       "kestrow-codesign sign --cert <leaf.pem> --key <leaf.key> --chain <chain.pem> "
                                       "--identifier <id> --entitlements <plist> <program>";
constexpr std::string_view codeRule = "the service serves a process only while every library it has loaded is a "
                                      "system file (owned by root), or signed for its team with kestrow-codesign sign, "
                                      "and LD_PRELOAD, LD_AUDIT, LD_LIBRARY_PATH and GCONV_PATH name only system files, "
                                      "no debugger is attached, and it has no executable memory of its own unless "
                                      "signed with com.apple.security.cs.allow-jit (ALLOW_JIT of "
                                      "kestrowkit_sign_executable)";
constexpr std::string_view signAfterChanges = "a program stripped, or whose RPATH was rewritten (as cmake --install "
                                              "does), after signing must be signed again";

// The separator depends on text being non-empty, so leading empty parts add none, and an empty
// list gives an empty string.
std::string joined(const std::vector<std::string>& parts, std::string_view separator)
{
    std::string text;
    for (const auto& part : parts) {
        if (!text.empty())
            text += separator;
        text += part;
    }
    return text;
}

// Names a remedy only for the kinds that signing again can cure. The kinds that reach break share
// the general sentence after the switch, with the error's own message as the only detail.
std::string unverified(const Facts& facts, const codesign::CodeSignError& error)
{
    switch (error.kind) {
    case ErrorKind::NotSigned:
        return facts.program + " has no signature: " + std::string(howToSign) + "; " + std::string(signAfterChanges);
    case ErrorKind::CodeModified:
        return facts.program + " was changed after it was signed (stripped, its RPATH rewritten by an install step, "
                               "or patched): sign it again after the last change to the file, with "
                               "kestrowkit_sign_executable or kestrow-codesign sign";
    case ErrorKind::MalformedSignature:
    case ErrorKind::SignatureInvalid:
        return "the signature of " + facts.program + " is damaged (" + error.message() + "): " + std::string(howToSign);
    case ErrorKind::TooLarge:
        return facts.program + " is too large for the service to check (" + error.message() + ")";
    case ErrorKind::Io:
    case ErrorKind::ProcessGone:
    case ErrorKind::BadInput:
    case ErrorKind::Cancelled:
    case ErrorKind::ForeignCode:
        break;
    }
    return facts.program + " could not be checked (" + error.message() + ")";
}

// Gives, for example, "/a (2 roots), /b (absent)", in the order of facts.anchorFolders. The count
// is shown only for a folder that was read, so a root without effect can be traced to an ignored
// or absent folder.
std::string anchorFolders(const Facts& facts)
{
    std::vector<std::string> folders;
    for (const auto& folder : facts.anchorFolders) {
        std::string state;
        switch (folder.state) {
        case AnchorFolder::State::absent:
            state = "absent";
            break;
        case AnchorFolder::State::ignored:
            state = "ignored: group or world writable, or another user's";
            break;
        case AnchorFolder::State::read:
            state = folder.anchors == 1 ? "1 root" : std::to_string(folder.anchors) + " roots";
            break;
        }
        folders.push_back(folder.path.string() + " (" + state + ")");
    }
    return folders.empty() ? "no anchor folder (no home directory is known)" : joined(folders, ", ");
}

// The root that a chain asks for: its top certificate when that is self-issued, else its issuer.
std::string rootOf(const codesign::SignatureInfo& signature)
{
    if (signature.chain.empty())
        return "no certificate";
    const auto& top = signature.chain.back();
    // Self-issued is judged by comparing the two names; no signature is checked here. A chain
    // whose top certificate has subject "CN=I" and issuer "CN=R" gives "CN=R".
    return top.subject == top.issuer ? top.subject : top.issuer;
}

std::string untrustedChain(const Facts& facts, const codesign::SignatureInfo& signature)
{
    return "its certificate chain does not end at a root this process trusts (" + signature.untrustedReason
        + "; it ends at " + rootOf(signature) + "; anchor folders read: " + anchorFolders(facts)
        + "): trust the root of the signing identity with kestrow-codesign trust --user <ca.pem>, in a folder that "
          "the service reads too (a sandboxed app may see other anchor folders than the service)";
}

// The wanted team comes from the unmet condition, the found one from the leaf certificate. A leaf
// without an OU is reported as missing one, not as an empty value.
std::string otherTeam(const codesign::SignatureInfo& signature, const std::string& team)
{
    std::string found = signature.leafSubjectOu ? "is " + inQuotes(*signature.leafSubjectOu) : "is missing (its subject has no OU)";
    return "its signing certificate's team (the certificate subject's OU) " + found + ", where the service serves team "
        + inQuotes(team) + ": sign it with an identity of team " + team + " (kestrowkit_sign_executable(... TEAM " + team
        + " ...), or one made by make-dev-identity.sh " + team + " <folder>)";
}

// condition.first is the entitlement's key and condition.second the value that it must contain.
std::string missingEntitlement(const codesign::SignatureInfo& signature, const Condition& condition)
{
    const auto& strings = signature.entitlements.strings();
    auto entry = strings.find(condition.first);
    std::vector<std::string> values;
    if (entry != strings.end())
        std::ranges::transform(entry->second, std::back_inserter(values), inQuotes);
    // Three cases are kept apart: the key is absent, it is there without any string, or it holds
    // other strings, which are all quoted. With "G1" required and "G2" and "G3" present, the text
    // ends in: holds "G2", "G3".
    std::string found = entry == strings.end() ? "it has no " + condition.first + " entitlement"
        : values.empty()                       ? condition.first + " holds no string"
                                               : condition.first + " holds " + joined(values, ", ");
    if (condition.first == appGroupsKey) {
        return "its entitlements do not grant the app group " + inQuotes(condition.second) + " (" + found
            + "): sign it with entitlements whose " + std::string(appGroupsKey) + " array contains " + condition.second
            + " (kestrowkit_sign_executable(... APP_GROUP " + condition.second + " ...))";
    }
    return "its entitlement " + condition.first + " is not " + inQuotes(condition.second) + " (" + found + ")";
}

// The unmet conditions as sentences, each fact once. A team is vouched for by the certificate's
// subject OU, or by the platform store's marker and team entitlement: while the OU is wrong, the
// store's alternative says nothing that a developer on Linux can act on.
std::vector<std::string> unmet(const Facts& facts, const codesign::RequirementVerdict& verdict)
{
    // The verdict must carry a signature; sentence checks that before it calls.
    const auto& signature = *verdict.signature;
    // Found before the loop because the store's conditions may come ahead of the OU condition in
    // the list. A negated OU condition does not count, since it says which team is forbidden, not
    // which is required.
    bool teamByOu = std::ranges::any_of(verdict.unmetConditions,
        [](const Condition& condition) { return condition.kind == ConditionKind::LeafSubjectOu && !condition.negated; });
    std::vector<std::string> clauses;
    // Compares whole sentences, so a condition that occurs in two alternatives of the requirement
    // is told once, at its first place.
    auto add = [&](std::string clause) {
        if (std::ranges::find(clauses, clause) == clauses.end())
            clauses.push_back(std::move(clause));
    };
    for (const auto& condition : verdict.unmetConditions) {
        // Handled before the kind, because the sentences below say that something is lacking and
        // would state the opposite of a negated condition.
        if (condition.negated) {
            add("it has what the requirement forbids (" + verdict.reason + ")");
            continue;
        }
        switch (condition.kind) {
        case ConditionKind::AnchorTrusted:
            add(untrustedChain(facts, signature));
            break;
        case ConditionKind::LeafSubjectOu:
            add(otherTeam(signature, condition.first));
            break;
        case ConditionKind::LeafFieldExists:
            if (!teamByOu)
                add("its certificate was not issued for the platform's store (only a leaf under a platform anchor, in "
                    + std::string(codesign::AnchorStore::platformAnchorDirectory) + ", can be)");
            break;
        case ConditionKind::Entitlement:
            // Only the team entitlement is dropped here; a missing app group is still reported
            // beside a wrong OU.
            if (!(teamByOu && condition.first == teamIdentifierKey))
                add(missingEntitlement(signature, condition));
            break;
        case ConditionKind::Identifier:
            add("it is signed as " + inQuotes(signature.identifier) + ", where the identifier " + inQuotes(condition.first)
                + " is required (IDENTIFIER of kestrowkit_sign_executable, --identifier of kestrow-codesign sign)");
            break;
        case ConditionKind::And:
        case ConditionKind::Or:
        case ConditionKind::Not:
            break;
        }
    }
    // Reached when the list is empty or holds only And, Or and Not. Conditions skipped because of
    // teamByOu cannot lead here, as the OU condition has added a clause of its own.
    if (clauses.empty())
        clauses.push_back("it does not meet the requirement (" + verdict.reason + ")");
    return clauses;
}

} // namespace

Facts thisProgram(std::string_view clientRequirement)
{
    Facts facts;
    std::error_code error;
    // The link's text serves only as a name in messages. With the error code, a failed read gives
    // an empty path instead of an exception, and a general name takes its place.
    facts.program = std::filesystem::read_symlink("/proc/self/exe", error).string();
    if (facts.program.empty())
        facts.program = "this program";
    // Judged as the service judges it: the file this process runs, opened, not looked up by name;
    // opened once, for the program's verdict and for the judgement of the code it runs.
    auto program = system::open("/proc/self/exe", O_RDONLY);
    // A failed open becomes an unverified verdict of kind Io, which sentence words as a program
    // that could not be checked.
    if (program)
        facts.verdict = codesign::executableRequirementVerdict(program->get(), clientRequirement);
    else
        facts.verdict = codesign::RequirementVerdict::unverified(
            codesign::CodeSignError::make(ErrorKind::Io, program.error().message()));

    auto directories = codesign::AnchorStore::platformDirectories();
    auto anchors = codesign::AnchorStore::load(directories);
    for (const auto& directory : directories) {
        AnchorFolder folder { directory.path };
        struct stat status {};
        if (::stat(directory.path.c_str(), &status) == 0) {
            folder.state = codesign::AnchorStore::isSafelyOwned(status) ? AnchorFolder::State::read : AnchorFolder::State::ignored;
            // The loaded anchors of all the directories come in one list, so each is assigned to
            // its folder by the exact parent path of its file.
            folder.anchors = static_cast<size_t>(std::ranges::count_if(anchors->anchors(),
                [&](const auto& anchor) { return anchor.file.parent_path() == directory.path; }));
        }
        facts.anchorFolders.push_back(std::move(folder));
    }

    // The code this process runs besides its program, judged as the service judges a client's.
    if (!program || !facts.verdict.satisfied())
        return facts;
    if (auto self = system::open("/proc/self", O_PATH | O_DIRECTORY)) {
        auto code = codesign::judgeProcessCode(self->get(), program->get(), codesign::ProcessVerifier::shared());
        // Only ForeignCode becomes a finding. Any other error is dropped, as is a failure to open
        // /proc/self, so empty findings do not prove that the loaded code was judged acceptable.
        if (!code && code.error().kind == ErrorKind::ForeignCode)
            facts.findings.push_back(code.error().detail + " (" + std::string(codeRule) + ")");
    }
    return facts;
}

std::string sentence(const Facts& facts)
{
    const auto& verdict = facts.verdict;
    std::string findings = joined(facts.findings, "; ");
    switch (verdict.failure) {
    case codesign::RequirementVerdict::Failure::none:
        // Findings are given as the likely cause when there are any. Without them nothing seen in
        // this process explains the refusal, so the text below lists the anchor folders and points
        // to the service's own output.
        if (!findings.empty())
            return facts.program + " passes the service's client requirement as this process sees it, but " + findings;
        return facts.program + " passes the service's client requirement as this process sees it (anchor folders read: "
            + anchorFolders(facts) + "), so the service refused it for another reason: it may trust other roots than "
              "this process (a sandboxed app may see other anchor folders than the service), or judge another "
              "program; the service's own KESTROW_DEBUG=1 output says why (systemctl --user set-environment "
              "KESTROW_DEBUG=1, then restart it)";
    case codesign::RequirementVerdict::Failure::unparsed:
        return "the client requirement cannot be read (" + verdict.reason + ")";
    case codesign::RequirementVerdict::Failure::unverified: {
        auto why = verdict.verificationError ? unverified(facts, *verdict.verificationError)
                                             : facts.program + " could not be checked (" + verdict.reason + ")";
        // thisProgram leaves findings empty for a program that fails, but Facts filled in by a
        // caller can hold both, and then both are told.
        return findings.empty() ? why : why + "; also, " + findings;
    }
    case codesign::RequirementVerdict::Failure::unmet:
        break;
    }
    // unmet dereferences the signature, so a verdict without one gets the bare reason here.
    if (!verdict.signature)
        return facts.program + " does not meet the client requirement (" + verdict.reason + ")";
    auto clauses = unmet(facts, verdict);
    // Added last, so the result reads: X is signed, but A; and B; and also, C.
    if (!findings.empty())
        clauses.push_back("also, " + findings);
    return facts.program + " is signed, but " + joined(clauses, "; and ");
}

} // namespace kestrow::RefusalExplanation
