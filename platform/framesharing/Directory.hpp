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
// Stateless and thread-safe; every call reads the directory afresh. It costs one open, one
// flock and one read per server.

#include "platform/framesharing/Description.hpp"
#include "platform/system/Error.hpp"

#include <expected>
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

} // namespace kestrow::framesharing
