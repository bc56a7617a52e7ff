/*
 * Reads the bundle's agent property list and gives back its three values only if every one passes
 * its check. Each step returns at the first failure with a sentence for the user, and an absent
 * file is told apart from an unusable one. The values are checked in the order label, program,
 * service, so a list with several faults reports only the first.
 */
#include "platform/launchagent/AgentPropertyList.hpp"

#include "platform/ipc/ServiceSocketPath.hpp"
#include "platform/plist/PropertyList.hpp"

namespace kestrow::launchagent {

namespace {

constexpr size_t maxFileBytes = 64 * 1024;

bool isValidLabel(const std::string& label)
{
    if (label.empty() || label.size() > 200 || label.front() == '.')
        return false;
    // Ranges are spelled out because the character functions of the C library depend on the
    // locale.
    for (char c : label) {
        bool safe = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' || c == '_';
        if (!safe)
            return false;
    }
    return true;
}

bool isValidBundleProgram(const std::string& text)
{
    if (text.empty() || text.size() > 1024 || text.front() == '/')
        return false;
    // Read as unsigned so that bytes from 0x80 up, as in UTF-8 names, do not turn negative and
    // count as control characters.
    for (unsigned char c : text) {
        if (c < 0x20 || c == 0x7f)
            return false;
    }
    for (const auto& component : std::filesystem::path(text)) {
        if (component.empty() || component == "." || component == "..")
            return false;
    }
    return text.back() != '/';
}

} // namespace

std::expected<AgentPropertyList, AgentPropertyList::ReadError> AgentPropertyList::read(const std::filesystem::path& path)
{
    auto invalid = [&](const std::string& why) {
        return std::unexpected(ReadError { Problem::invalid, std::string(fileName) + " is not valid: " + why + "." });
    };
    auto list = plist::PropertyList::readFile(path, maxFileBytes);
    if (!list) {
        // Only ENOENT means missing; a file that is there but unreadable, too large or malformed
        // counts as invalid.
        if (list.error().code == ENOENT)
            return std::unexpected(ReadError { Problem::missing, std::string("The app bundle has no ") + fileName + "." });
        return invalid("it cannot be read as a property list");
    }
    auto root = list->root();
    // An absent key and a value that is not a string both end up as an empty optional, hence the
    // single message.
    auto label = root.get("Label").and_then([](plist::Node node) { return node.string(); });
    if (!label || !isValidLabel(*label))
        return invalid("its Label is missing or not a plain name");
    auto program = root.get("BundleProgram").and_then([](plist::Node node) { return node.string(); });
    if (!program || !isValidBundleProgram(*program))
        return invalid("its BundleProgram is missing or not a path inside the bundle");
    auto services = root.get("MachServices");
    // Requiring exactly one entry is also what makes front() below valid. Only the key is used.
    if (!services || services->type() != plist::Type::dictionary || services->entries().size() != 1)
        return invalid("its MachServices must name exactly one service");
    auto serviceName = services->entries().front().first;
    if (!ipc::isValidServiceName(serviceName))
        return invalid("its service name is not a plain name");
    return AgentPropertyList { std::move(*label), std::move(serviceName), std::filesystem::path(*program) };
}

} // namespace kestrow::launchagent
