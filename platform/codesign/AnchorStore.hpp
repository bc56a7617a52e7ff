#pragma once

// The trust anchors that "anchor apple generic" stands for: self-signed CA certificates (PEM files
// named *.pem or *.crt) in the platform's anchor directories,
//   /etc/kestrow/anchors/                                   for the whole system, and
//   ${XDG_CONFIG_HOME:-$HOME/.config}/kestrow/anchors/      for the user.
// A directory is used only when it is owned by root or by this process's user and is not group or
// world writable; a file in it only when it is a regular file (not a symlink) that meets the same
// rule. A sandboxed client is never given either place, so it cannot add an anchor for the
// service. No variable of our own overrides the places; tests point XDG_CONFIG_HOME elsewhere.
// (A client that checks the service trusts its own environment's anchors; that is only the
// client's own judgement.)
//
// An AnchorStore is immutable once loaded and may be used from any thread.

#include "platform/codesign/OpenSslTypes.hpp"

#include <filesystem>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace kestrow::codesign {

class AnchorStore {
public:
    static std::vector<std::filesystem::path> platformDirectories();

    // Loads every acceptable anchor of the given directories; unusable ones are skipped.
    static std::shared_ptr<const AnchorStore> load(const std::vector<std::filesystem::path>& directories);

    // What a directory looks like: its identity and change times, or absent.
    struct DirectoryState {
        std::filesystem::path path;
        bool present = false;
        dev_t device = 0;
        ino_t inode = 0;
        timespec modified {};
        timespec changed {};

        bool operator==(const DirectoryState& other) const;
    };
    using Fingerprint = std::vector<DirectoryState>;

    // What the directories look like now. When it differs from the fingerprint taken at load time,
    // anchors may have been added or removed. Cheap: one stat per directory; a file rewritten in
    // place without touching its directory is not noticed.
    static Fingerprint fingerprint(const std::vector<std::filesystem::path>& directories);

    X509_STORE* store() const { return m_store.get(); }
    size_t count() const { return m_count; }
    const Fingerprint& loadedFingerprint() const { return m_fingerprint; }

private:
    X509StorePtr m_store;
    size_t m_count = 0;
    Fingerprint m_fingerprint;
};

} // namespace kestrow::codesign
