#include "platform/launchagent/UnitSearchPath.hpp"

#include "platform/system/System.hpp"

#include <cstdlib>
#include <string>

namespace kestrow::launchagent {

namespace {

namespace fs = std::filesystem;

// The absolute entries of a colon-separated list, or the default's when it has none.
std::vector<fs::path> directoryList(const char* variable, std::string_view fallback)
{
    const char* value = std::getenv(variable);
    std::string_view list = value && *value ? std::string_view(value) : fallback;
    std::vector<fs::path> entries;
    for (size_t start = 0; start <= list.size();) {
        size_t end = list.find(':', start);
        if (end == std::string_view::npos)
            end = list.size();
        auto entry = list.substr(start, end - start);
        if (!entry.empty() && entry.front() == '/')
            entries.emplace_back(entry);
        start = end + 1;
    }
    return entries;
}

std::vector<fs::path> usualFolders(const std::optional<fs::path>& userFolder)
{
    auto config = system::configDirectory();
    auto data = system::dataDirectory();
    auto runtime = system::sessionRuntimeDirectory();
    std::vector<fs::path> folders;
    auto inRuntime = [&](const char* name) {
        if (runtime)
            folders.push_back(fs::path(*runtime) / "systemd" / name);
    };
    if (config)
        folders.push_back(fs::path(*config) / "systemd/user.control");
    inRuntime("user.control");
    inRuntime("transient");
    inRuntime("generator.early");
    if (userFolder)
        folders.push_back(*userFolder);
    for (const auto& directory : directoryList("XDG_CONFIG_DIRS", "/etc/xdg"))
        folders.push_back(directory / "systemd/user");
    folders.emplace_back("/etc/systemd/user");
    inRuntime("user");
    folders.emplace_back("/run/systemd/user");
    inRuntime("generator");
    if (data)
        folders.push_back(fs::path(*data) / "systemd/user");
    for (const auto& directory : directoryList("XDG_DATA_DIRS", "/usr/local/share:/usr/share"))
        folders.push_back(directory / "systemd/user");
    folders.emplace_back("/usr/local/lib/systemd/user");
    folders.emplace_back("/usr/lib/systemd/user");
    inRuntime("generator.late");
    return folders;
}

bool hasEntry(const fs::path& path)
{
    std::error_code error;
    return fs::symlink_status(path, error).type() != fs::file_type::not_found && !error;
}

} // namespace

UnitSearchPath UnitSearchPath::ofUser()
{
    std::optional<fs::path> userFolder;
    if (auto config = system::configDirectory())
        userFolder = fs::path(*config) / "systemd/user";
    const char* replaced = std::getenv("SYSTEMD_UNIT_PATH");
    if (!replaced || !*replaced)
        return UnitSearchPath(usualFolders(userFolder), userFolder);
    std::string_view list = replaced;
    auto folders = directoryList("SYSTEMD_UNIT_PATH", "");
    if (list.back() == ':') {
        auto usual = usualFolders(userFolder);
        folders.insert(folders.end(), usual.begin(), usual.end());
    }
    return UnitSearchPath(std::move(folders), userFolder);
}

UnitSearchPath::UnitSearchPath(std::vector<fs::path> folders, std::optional<fs::path> userFolder)
    : m_folders(std::move(folders))
    , m_userFolder(std::move(userFolder))
{
}

std::optional<fs::path> UnitSearchPath::find(std::string_view unitName) const
{
    for (const auto& folder : m_folders) {
        if (hasEntry(folder / unitName))
            return folder / unitName;
    }
    return std::nullopt;
}

std::optional<fs::path> UnitSearchPath::findBelowUserFolder(std::string_view unitName) const
{
    bool below = false;
    for (const auto& folder : m_folders) {
        if (below && hasEntry(folder / unitName))
            return folder / unitName;
        below = below || (m_userFolder && folder == *m_userFolder);
    }
    return std::nullopt;
}

bool UnitSearchPath::isWantedBy(std::string_view target, std::string_view unitName) const
{
    std::string wants = std::string(target) + ".wants";
    for (const auto& folder : m_folders) {
        if (hasEntry(folder / wants / unitName))
            return true;
    }
    return false;
}

bool UnitSearchPath::isMask(const fs::path& unitFile)
{
    std::error_code error;
    if (fs::is_symlink(unitFile, error)) {
        auto target = fs::read_symlink(unitFile, error);
        return !error && target == "/dev/null";
    }
    return fs::is_regular_file(unitFile, error) && fs::file_size(unitFile, error) == 0 && !error;
}

} // namespace kestrow::launchagent
