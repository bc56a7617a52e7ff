// kestrow-codesign: signs executables, verifies their signatures, shows what they say, and lists
// and extends what this machine trusts. The commands and exit statuses are in CommandLine.cpp.

#include "platform/codesign/AnchorStore.hpp"
#include "platform/codesign/ExecutableSigner.hpp"
#include "platform/codesign/ExecutableVerifier.hpp"
#include "platform/codesign/RequirementVerdict.hpp"
#include "platform/system/ProgramOptions.hpp"
#include "tools/kestrow-codesign/CommandLine.hpp"
#include "tools/kestrow-codesign/SignatureReport.hpp"
#include "tools/kestrow-codesign/TrustCommands.hpp"

#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace {

using namespace kestrow::codesign;
using namespace kestrow::codesigntool;

std::shared_ptr<const AnchorStore> platformAnchors() { return AnchorStore::load(AnchorStore::platformDirectories()); }

// The error is a whole message that already names the path, so the caller passes it to fail()
// unchanged.
std::expected<Entitlements, std::string> readEntitlements(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return std::unexpected("cannot read entitlements " + path);
    std::stringstream text;
    // An empty file inserts nothing and sets the stream's failbit, but str() still returns the
    // empty text, so the parser decides what that means.
    text << in.rdbuf();
    auto parsed = Entitlements::fromXml(text.str());
    if (!parsed)
        return std::unexpected("entitlements " + path + ": " + parsed.error().detail);
    return std::move(*parsed);
}

// Identity and entitlements are loaded before the executable is touched, so a bad certificate, key
// or plist ends the command with the file as it was.
int sign(const std::vector<std::string>& words)
{
    auto line = parseCommandLine(words, { { "cert", "key", "chain", "identifier", "entitlements" }, { "quiet" }, 1 });
    if (!line)
        return line.error();
    // The parser knows which options exist, not which are required, so absence is checked here.
    // --chain and --entitlements may be left out.
    const std::string* certificate = line->option("cert");
    const std::string* key = line->option("key");
    const std::string* identifier = line->option("identifier");
    if (!certificate || !key || !identifier)
        return badUsage("sign needs --cert, --key and --identifier");
    const std::string* chain = line->option("chain");
    auto identity = SigningIdentity::load(*certificate, *key, chain ? std::optional<std::filesystem::path>(*chain) : std::nullopt);
    if (!identity)
        return fail(identity.error().message());

    // Without --entitlements, the default-constructed value is what gets signed.
    Entitlements entitlements;
    if (const std::string* path = line->option("entitlements")) {
        auto read = readEntitlements(*path);
        if (!read)
            return fail(read.error());
        entitlements = std::move(*read);
    }

    // Safe to take: the syntax above asks for exactly one file, and the parser refuses any other
    // number.
    const std::string& file = line->files.front();
    if (auto result = ExecutableSigner::sign(file, *identity, *identifier, entitlements); !result)
        return fail(file + ": " + result.error().message());
    // Quiet ends before the read-back below, so its status 0 says that signing succeeded, not that
    // the result was verified.
    if (line->flag("quiet"))
        return exitSuccess;

    // What was signed, read back from the file as any verifier will read it.
    auto anchors = platformAnchors();
    // A failure from here on returns status 1 although the file has already been signed in place.
    auto info = ExecutableVerifier::verify(file, *anchors);
    if (!info)
        return fail(file + ": signed, but the signature does not verify: " + info.error().message());
    std::cout << "Signed " << file << "\n";
    printSummary(std::cout, *info, *anchors);
    // An untrusted chain is no failure when signing: the status stays 0 and the user gets a hint.
    // The verify command returns 1 for the same file.
    if (!info->chainTrusted)
        std::cout << "To trust what this identity signs, trust its root CA: kestrow-codesign trust --user <ca.pem>\n";
    return exitSuccess;
}

// Checks run from the cheapest input to the strictest question: the requirement's text, the
// signature, the chain's trust, then the requirement itself. The first that fails gives the
// message and status 1, so a requirement that does not parse is reported before the executable is
// looked at.
int verify(const std::vector<std::string>& words)
{
    auto line = parseCommandLine(words, { { "requirement" }, {}, 1 });
    if (!line)
        return line.error();
    std::optional<Requirement> requirement;
    if (const std::string* text = line->option("requirement")) {
        auto parsed = Requirement::parse(*text);
        if (!parsed)
            return fail(RequirementVerdict::unparsed(parsed.error()).reason);
        requirement = std::move(*parsed);
    }
    const std::string& file = line->files.front();
    auto anchors = platformAnchors();
    auto info = ExecutableVerifier::verify(file, *anchors);
    if (!info)
        return fail(file + ": " + RequirementVerdict::unverified(info.error()).reason);
    // The verifier also returns a result for a chain that ends at no trusted anchor, so success
    // above is not enough and trust has to be tested separately.
    if (!info->chainTrusted)
        return fail(file + ": untrusted anchor (" + info->untrustedReason + ")");
    if (requirement) {
        auto verdict = RequirementVerdict::of(*requirement, *info);
        if (!verdict.satisfied())
            return fail(file + ": " + verdict.reason);
    }
    std::cout << file << ": valid, signed by team " << info->leafSubjectOu.value_or("(none)") << " as " << info->identifier
              << "; trusted: " << trustDescription(*info, *anchors) << (requirement ? "; satisfies the requirement" : "") << "\n";
    return exitSuccess;
}

// Unlike verify, this does not fail on an untrusted chain: chainTrusted is not tested, so the
// details are shown with status 0. Only a signature that the verifier rejects stops it.
int display(const std::vector<std::string>& words)
{
    auto line = parseCommandLine(words, { {}, {}, 1 });
    if (!line)
        return line.error();
    const std::string& file = line->files.front();
    auto anchors = platformAnchors();
    auto info = ExecutableVerifier::verify(file, *anchors);
    if (!info)
        return fail(file + ": " + info.error().message());
    printSummary(std::cout, *info, *anchors);
    std::cout << "Chain:\n";
    for (size_t i = 0; i < info->chain.size(); ++i) {
        const auto& certificate = info->chain[i];
        std::cout << "  " << i << " subject: " << certificate.subject << "\n"
                  << "    issuer: " << certificate.issuer << "\n"
                  << "    SHA-256: " << certificate.sha256Fingerprint << "\n";
    }
    std::cout << "Entitlements (XML):\n" << info->entitlements.xml();
    return exitSuccess;
}

} // namespace

int main(int argc, char** argv)
{
    // Guards both uses of argv below: argv[1] must exist, and argv + 2 must not lie past argv +
    // argc.
    if (argc < 2)
        return badUsage("no command given");
    std::string command = argv[1];
    // The commands see only what follows their name: "sign --quiet app" gives the words "--quiet"
    // and "app".
    std::vector<std::string> words(argv + 2, argv + argc);
    // Looks at the first word only; a --help after a command's name is answered by
    // parseCommandLine.
    if (auto status = kestrow::system::answerStandardOption(command, "kestrow-codesign", usageText))
        return *status;
    if (command == "sign")
        return sign(words);
    if (command == "verify")
        return verify(words);
    if (command == "display")
        return display(words);
    if (command == "anchors")
        return listAnchors(words);
    if (command == "trust")
        return trust(words);
    return badUsage("unknown command '" + command + "'");
}
