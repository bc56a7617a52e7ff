#pragma once

// The trust anchors: self-signed CA certificates (PEM files named *.pem or *.crt) in the
// platform's anchor directories. There are two kinds, and they do not vouch for the same things:
//
//   platform anchors   /etc/kestrow/platform-anchors/                     system only, normally empty
//   ordinary anchors   /usr/share/kestrow/anchors/                        installed by the packages
//                      /etc/kestrow/anchors/                              for the whole system
//                      ${XDG_CONFIG_HOME:-$HOME/.config}/kestrow/anchors/ for the user
//
// They are read in this order. The packages' folder holds the root of the identity that signed
// them, so that an installed copy verifies itself; the administrator's folder stays theirs.
// An ordinary anchor is a team's (development) CA that an administrator or the user chose to
// trust. It can issue leaves with any subject and any extension, so all that a chain to it proves
// is that the leaf's subject is what that CA wrote: requirements check the team as the leaf's
// subject OU. A platform anchor is the authority that issues leaves for distribution through the
// platform's store; only it may vouch for a leaf by a marker extension plus a team-identifier
// entitlement. Which requirement clause each kind satisfies is written down in Requirement.hpp.
// There is deliberately no per-user place for platform anchors: the user's own files could then
// make any CA vouch for every team.
//
// A directory is used only when it is owned by root or by this process's user and is not group or
// world writable; a file in it only when it is a regular file (not a symlink) that meets the same
// rule. A sandboxed client given only the service's socket folder sees none of these places, so it
// cannot add an anchor for the service; one granted write access to the home folder can, and is
// outside what the checks defend against (docs/threat-model.md). No variable of our own overrides the places; tests point XDG_CONFIG_HOME elsewhere, or
// load a store from directories of their own.
// (A client that checks the service trusts its own environment's anchors; that is only the
// client's own judgement.)
//
// An AnchorStore is immutable once loaded and may be used from any thread.

#include "platform/codesign/OpenSslTypes.hpp"
#include "platform/codesign/SignatureInfo.hpp"

#include <filesystem>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace kestrow::codesign {

enum class AnchorKind { Ordinary, Platform };

struct AnchorDirectory {
    std::filesystem::path path;
    AnchorKind kind = AnchorKind::Ordinary;
};

class AnchorStore {
public:
    static constexpr const char* platformAnchorDirectory = "/etc/kestrow/platform-anchors";
    static constexpr const char* packageAnchorDirectory = "/usr/share/kestrow/anchors";
    static constexpr const char* systemAnchorDirectory = "/etc/kestrow/anchors";

    // The places above, platform first. The user's directory is absent when no home is known.
    static std::vector<AnchorDirectory> platformDirectories();
    // ${XDG_CONFIG_HOME:-$HOME/.config}/kestrow/anchors, or empty when no home is known.
    static std::filesystem::path userDirectory();

    // Loads every acceptable anchor of the given directories; unusable ones are skipped. A
    // certificate found both as a platform and as an ordinary anchor counts as a platform anchor.
    static std::shared_ptr<const AnchorStore> load(const std::vector<AnchorDirectory>& directories);

    // The rules above, for tools that place anchors or tell why one is ignored: a certificate
    // that can be an anchor (a CA whose self-signature verifies), and a file or directory owned
    // safely enough to hold anchors.
    static bool isRootAuthority(X509* certificate);
    static bool isSafelyOwned(const struct stat& status);

    struct Anchor {
        X509Ptr certificate;
        CertificateSummary summary;
        std::filesystem::path file;
        AnchorKind kind;
    };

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
    static Fingerprint fingerprint(const std::vector<AnchorDirectory>& directories);

    // Every anchor of both kinds, for verifying chains.
    X509_STORE* store() const { return m_store.get(); }
    size_t count() const { return m_anchors.size(); }
    const std::vector<Anchor>& anchors() const { return m_anchors; }
    const Fingerprint& loadedFingerprint() const { return m_fingerprint; }

    // The loaded anchor that is this very certificate (not merely one of the same name); a
    // platform one when it was found in both kinds of directory.
    const Anchor* find(X509* certificate) const;

private:
    X509StorePtr m_store;
    std::vector<Anchor> m_anchors;
    Fingerprint m_fingerprint;
};

} // namespace kestrow::codesign
