#pragma once

// The directory of live frame servers of this user session, as the service and the tools read it.
//
// servers() lists one description per live server, in the order in which the servers appeared
// (see DirectoryLayout.hpp for how that order is kept without a clock). A server is live while it
// holds the lock on its entry, which the kernel drops when its process dies; an entry whose lock
// is free is never listed and is removed on the spot, together with its socket. When no server
// is publishing itself at that moment, the listing also removes what a server killed half-way
// through publishing left behind.
//
// Entries are written by other processes and treated as untrusted: anything that is not a
// regular file of at most maxEncodedDescriptionSize bytes holding a JSON object is skipped. The
// UUID entry of each listed description is set from the entry's file name, which is what the
// lock and the socket belong to, whatever the file's content says.
//
// Directory::servers() is stateless and thread-safe; every call reads the directory afresh. It
// costs one open, one flock and one read per server. A DirectoryReader lists exactly the same
// way, but keeps each live entry open with its description between calls: a listing then costs a
// read of the folder and one flock per server, plus an open and a read per server that is new
// since the last. It is for a process that lists again and again (the service answers every
// client's list request from one); one thread at a time.

#include "platform/framesharing/Description.hpp"
#include "platform/system/Error.hpp"

#include "platform/system/OwnedFd.hpp"

#include <expected>
#include <map>
#include <string>
#include <vector>

namespace kestrow::framesharing {

class Directory {
public:
    // $XDG_RUNTIME_DIR/kestrow-frame-servers (or the private fallback of the runtime directory),
    // made 0700 when missing.
    static std::expected<std::string, Error> location();

    static std::expected<std::vector<Description>, Error> servers();
};

class DirectoryReader {
public:
    // Entries kept open at most; those beyond are opened and read at each listing, as
    // Directory::servers() does, so a crowd of servers cannot take the lister's descriptors.
    static constexpr size_t maxKeptEntries = 512;

    std::expected<std::vector<Description>, Error> servers();

private:
    struct Entry {
        OwnedFd fd;
        Description description;
    };

    dev_t m_device = 0;
    ino_t m_inode = 0;
    std::map<std::string, Entry> m_entries; // by file name: a name is one server's for good
    std::vector<std::string> m_lastNames;   // every name the folder held at the last listing
};

} // namespace kestrow::framesharing
