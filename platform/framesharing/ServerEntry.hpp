#pragma once

// One server's presence in the directory: its locked entry and its listening socket.
//
// publish() makes both under the directory's .lock, which it waits for at most lockTimeout: it
// takes the next sequence, writes the description to a temporary file that it locks first, binds
// and listens on <uuid>.socket, and only then renames the file to its entry name, so a lister
// sees a complete, locked entry or nothing. The entry's lock is held for the ServerEntry's life (and by the kernel until the
// process dies, whichever comes first).
//
// withdraw() removes the entry and then the socket from the directory, closes the listening
// socket and releases the lock; the destructor withdraws too. Owned by one FrameServer, which
// calls it under its own mutex; the class itself is not thread-safe.

#include "platform/framesharing/Description.hpp"
#include "platform/system/Error.hpp"
#include "platform/system/OwnedFd.hpp"

#include <chrono>
#include <expected>
#include <string>

namespace kestrow::framesharing {

class ServerEntry {
public:
    static inline constexpr int listenBacklog = 64;
    // How long publish() waits for .lock before it fails with ETIMEDOUT.
    static inline constexpr std::chrono::milliseconds lockTimeout { 2000 };

    // description holds the entries to write; uuid is a fresh isServerUuid() value.
    static std::expected<ServerEntry, Error> publish(const std::string& uuid, const Description& description);

    ServerEntry() = default;
    ServerEntry(ServerEntry&&) = default;
    ServerEntry& operator=(ServerEntry&& other) noexcept;
    ~ServerEntry();

    // The non-blocking listening socket (SOCK_SEQPACKET), or -1 once withdrawn.
    int listener() const { return m_listener.get(); }
    bool isPublished() const { return m_entry.valid(); }

    void withdraw();

private:
    std::string m_entryPath;
    std::string m_socketPath;
    OwnedFd m_entry;
    OwnedFd m_listener;
};

} // namespace kestrow::framesharing
