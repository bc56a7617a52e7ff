#pragma once

// Where the user's systemd manager looks for unit files, highest priority first, and the one folder
// of them that belongs to the user, where the app writes its units. A unit file in an earlier folder
// hides the file of the same name in every later one; a unit is enabled for a target when any of the
// folders' <target>.wants/ holds an entry of its name.
//
// ofUser() builds the list as systemd.unit(5) gives it ("User Unit Search Path"), from this
// process's environment, which a session's programs share with its manager:
//   $XDG_CONFIG_HOME/systemd/user.control, $XDG_RUNTIME_DIR/systemd/user.control,
//   $XDG_RUNTIME_DIR/systemd/transient, $XDG_RUNTIME_DIR/systemd/generator.early,
//   $XDG_CONFIG_HOME/systemd/user (the user's folder), $XDG_CONFIG_DIRS/systemd/user,
//   /etc/systemd/user, $XDG_RUNTIME_DIR/systemd/user, /run/systemd/user,
//   $XDG_RUNTIME_DIR/systemd/generator, $XDG_DATA_HOME/systemd/user, $XDG_DATA_DIRS/systemd/user,
//   /usr/local/lib/systemd/user, /usr/lib/systemd/user, $XDG_RUNTIME_DIR/systemd/generator.late
// with the XDG defaults for unset variables (~/.config, /etc/xdg, ~/.local/share,
// /usr/local/share:/usr/share) and the runtime directory's folders left out without one.
// $SYSTEMD_UNIT_PATH, as for systemd, replaces the list (colon-separated; an empty last component
// appends the usual list).
//
// A plain value; any thread. Lookups read the file system each time.

#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

namespace kestrow::launchagent {

class UnitSearchPath {
public:
    static UnitSearchPath ofUser();
    // userFolder is absent when the user has no configuration folder (HOME unset).
    UnitSearchPath(std::vector<std::filesystem::path> folders, std::optional<std::filesystem::path> userFolder);

    const std::vector<std::filesystem::path>& folders() const { return m_folders; }
    const std::optional<std::filesystem::path>& userFolder() const { return m_userFolder; }

    // The file that the manager loads for this unit name: the first entry of that name, a file or
    // a symbolic link (a dangling one included), in the folders in order. None when no folder has one.
    std::optional<std::filesystem::path> find(std::string_view unitName) const;
    // The same, among the folders after the user's folder only: what the manager would load if the
    // user's folder held no such file (a unit that the system ships, say).
    std::optional<std::filesystem::path> findBelowUserFolder(std::string_view unitName) const;
    // Whether some folder's <target>.wants/ has an entry named unitName.
    bool isWantedBy(std::string_view target, std::string_view unitName) const;

    // Whether the file masks its unit, as `systemctl mask` does: a link to /dev/null, or empty.
    static bool isMask(const std::filesystem::path& unitFile);

private:
    std::vector<std::filesystem::path> m_folders;
    std::optional<std::filesystem::path> m_userFolder;
};

} // namespace kestrow::launchagent
