// kestrow-codesign: signs executables, verifies their signatures and shows what they say.
//
//   kestrow-codesign sign --cert <leaf.pem> --key <key.pem> [--chain <certs.pem>]
//                         --identifier <id> [--entitlements <plist>] <executable>
//   kestrow-codesign verify [--requirement <text>] <executable>
//   kestrow-codesign display <executable>
//
// Exit status: 0 on success, 1 when a signature is missing, invalid, untrusted or fails the
// requirement, 2 for a usage error.

#include "platform/codesign/AnchorStore.hpp"
#include "platform/codesign/ExecutableSigner.hpp"
#include "platform/codesign/ExecutableVerifier.hpp"
#include "platform/codesign/Requirement.hpp"

#include <algorithm>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace {

using namespace kestrow::codesign;

constexpr int exitFailure = 1;
constexpr int exitUsage = 2;

int usage()
{
    std::cerr << "usage:\n"
                 "  kestrow-codesign sign --cert <leaf.pem> --key <key.pem> [--chain <certs.pem>]\n"
                 "                        --identifier <id> [--entitlements <plist>] <executable>\n"
                 "  kestrow-codesign verify [--requirement <text>] <executable>\n"
                 "  kestrow-codesign display <executable>\n";
    return exitUsage;
}

// Options of the form "--name value" and exactly one positional argument, the file.
struct Arguments {
    std::map<std::string, std::string> options;
    std::string file;
};

std::optional<Arguments> parseArguments(const std::vector<std::string>& words, const std::vector<std::string>& allowed)
{
    Arguments arguments;
    for (size_t i = 0; i < words.size(); ++i) {
        const std::string& word = words[i];
        if (word.starts_with("--")) {
            std::string name = word.substr(2);
            if (std::find(allowed.begin(), allowed.end(), name) == allowed.end()) {
                std::cerr << "kestrow-codesign: unknown option " << word << "\n";
                return std::nullopt;
            }
            if (i + 1 == words.size()) {
                std::cerr << "kestrow-codesign: " << word << " needs a value\n";
                return std::nullopt;
            }
            arguments.options[name] = words[++i];
        } else if (arguments.file.empty()) {
            arguments.file = word;
        } else {
            std::cerr << "kestrow-codesign: more than one file given\n";
            return std::nullopt;
        }
    }
    if (arguments.file.empty()) {
        std::cerr << "kestrow-codesign: no file given\n";
        return std::nullopt;
    }
    return arguments;
}

std::optional<std::string> option(const Arguments& arguments, const std::string& name)
{
    auto entry = arguments.options.find(name);
    return entry == arguments.options.end() ? std::nullopt : std::optional(entry->second);
}

int sign(const std::vector<std::string>& words)
{
    auto arguments = parseArguments(words, { "cert", "key", "chain", "identifier", "entitlements" });
    if (!arguments)
        return usage();
    auto certificate = option(*arguments, "cert");
    auto key = option(*arguments, "key");
    auto identifier = option(*arguments, "identifier");
    if (!certificate || !key || !identifier) {
        std::cerr << "kestrow-codesign: sign needs --cert, --key and --identifier\n";
        return usage();
    }
    auto chain = option(*arguments, "chain");
    auto identity = SigningIdentity::load(*certificate, *key,
        chain ? std::optional<std::filesystem::path>(*chain) : std::nullopt);
    if (!identity) {
        std::cerr << "kestrow-codesign: " << identity.error().message() << "\n";
        return exitFailure;
    }

    Entitlements entitlements;
    if (auto path = option(*arguments, "entitlements")) {
        std::ifstream in(*path, std::ios::binary);
        if (!in) {
            std::cerr << "kestrow-codesign: cannot read entitlements " << *path << "\n";
            return exitFailure;
        }
        std::stringstream text;
        text << in.rdbuf();
        auto parsed = Entitlements::fromXml(text.str());
        if (!parsed) {
            std::cerr << "kestrow-codesign: entitlements " << *path << ": " << parsed.error().detail << "\n";
            return exitFailure;
        }
        entitlements = std::move(*parsed);
    }

    auto result = ExecutableSigner::sign(arguments->file, *identity, *identifier, entitlements);
    if (!result) {
        std::cerr << "kestrow-codesign: " << arguments->file << ": " << result.error().message() << "\n";
        return exitFailure;
    }
    return 0;
}

std::optional<SignatureInfo> verifiedSignature(const std::string& file)
{
    auto anchors = AnchorStore::load(AnchorStore::platformDirectories());
    auto info = ExecutableVerifier::verify(file, *anchors);
    if (!info) {
        std::cerr << file << ": " << info.error().message() << "\n";
        return std::nullopt;
    }
    return std::move(*info);
}

int verify(const std::vector<std::string>& words)
{
    auto arguments = parseArguments(words, { "requirement" });
    if (!arguments)
        return usage();
    std::optional<Requirement> requirement;
    if (auto text = option(*arguments, "requirement")) {
        auto parsed = Requirement::parse(*text);
        if (!parsed) {
            std::cerr << "kestrow-codesign: requirement does not parse at offset " << parsed.error().offset << ": "
                      << parsed.error().message << "\n";
            return exitFailure;
        }
        requirement = std::move(*parsed);
    }
    auto info = verifiedSignature(arguments->file);
    if (!info)
        return exitFailure;
    if (!info->chainTrusted) {
        std::cerr << arguments->file << ": valid signature, but its certificate chain does not lead to a trust anchor"
                  << " (or the leaf may not sign code)\n";
        return exitFailure;
    }
    if (requirement && !requirement->isSatisfiedBy(*info)) {
        std::cerr << arguments->file << ": does not satisfy the requirement\n";
        return exitFailure;
    }
    std::cout << arguments->file << ": valid and trusted" << (requirement ? ", satisfies the requirement" : "") << "\n";
    return 0;
}

int display(const std::vector<std::string>& words)
{
    auto arguments = parseArguments(words, {});
    if (!arguments)
        return usage();
    auto info = verifiedSignature(arguments->file);
    if (!info)
        return exitFailure;
    std::cout << "Identifier: " << info->identifier << "\n"
              << "Team: " << info->leafSubjectOu.value_or("(none)") << "\n"
              << "Trusted: " << (info->chainTrusted ? "yes" : "no") << "\n"
              << "Chain:\n";
    for (size_t i = 0; i < info->chain.size(); ++i) {
        const auto& certificate = info->chain[i];
        std::cout << "  " << i << " subject: " << certificate.subject << "\n"
                  << "    issuer: " << certificate.issuer << "\n"
                  << "    SHA-256: " << certificate.sha256Fingerprint << "\n";
    }
    std::cout << "Entitlements:\n" << info->entitlements.xml();
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 2)
        return usage();
    std::string command = argv[1];
    std::vector<std::string> words(argv + 2, argv + argc);
    if (command == "sign")
        return sign(words);
    if (command == "verify")
        return verify(words);
    if (command == "display")
        return display(words);
    std::cerr << "kestrow-codesign: unknown command '" << command << "'\n";
    return usage();
}
