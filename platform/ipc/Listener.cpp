#include "platform/ipc/Listener.hpp"

#include "platform/ipc/PeerIdentity.hpp"

#include "platform/ipc/Connection.hpp"
#include "platform/ipc/Limits.hpp"
#include "platform/ipc/MessageSocket.hpp"
#include "platform/ipc/ServiceSocketPath.hpp"
#include "platform/system/LocalSocketAddress.hpp"
#include "platform/system/System.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace kestrow::ipc {

namespace {

constexpr int firstActivatedFd = 3; // SD_LISTEN_FDS_START

// The socket systemd passed to this process, if any. Other passed descriptors are closed: nothing
// here claims them.
std::expected<OwnedFd, Error> adoptActivatedSocket()
{
    const char* pidText = std::getenv("LISTEN_PID");
    const char* countText = std::getenv("LISTEN_FDS");
    if (!pidText || !countText)
        return OwnedFd();
    bool forUs = std::strtol(pidText, nullptr, 10) == ::getpid();
    long count = std::strtol(countText, nullptr, 10);
    ::unsetenv("LISTEN_PID");
    ::unsetenv("LISTEN_FDS");
    ::unsetenv("LISTEN_FDNAMES");
    if (!forUs || count <= 0)
        return OwnedFd();
    OwnedFd socket(firstActivatedFd);
    for (long i = 1; i < count && i < 64; ++i)
        OwnedFd(firstActivatedFd + static_cast<int>(i)).reset();
    ::fcntl(socket.get(), F_SETFD, FD_CLOEXEC);
    int type = 0, listening = 0, domain = 0;
    socklen_t length = sizeof(int);
    bool usable = ::getsockopt(socket.get(), SOL_SOCKET, SO_TYPE, &type, &length) == 0 && type == SOCK_STREAM
        && ::getsockopt(socket.get(), SOL_SOCKET, SO_ACCEPTCONN, &listening, &length) == 0 && listening
        && ::getsockopt(socket.get(), SOL_SOCKET, SO_DOMAIN, &domain, &length) == 0 && domain == AF_UNIX;
    if (!usable)
        return std::unexpected(Error::withCode("LISTEN_FDS socket", ENOTSOCK));
    int flags = ::fcntl(socket.get(), F_GETFL);
    ::fcntl(socket.get(), F_SETFL, flags | O_NONBLOCK);
    return socket;
}

bool someoneListens(const system::LocalSocketAddress& address)
{
    auto probe = system::socket(AF_UNIX, SOCK_STREAM, 0);
    if (!probe)
        return true; // cannot tell: do not remove what may be alive
    auto connected = address.connect(probe->get());
    return connected || connected.error().code != ECONNREFUSED;
}

struct BoundSocket {
    OwnedFd socket;
    std::string path;
    ino_t inode;
};

std::expected<BoundSocket, Error> bindServiceSocket(const std::string& serviceName)
{
    auto directory = serviceDirectory(serviceName);
    if (!directory)
        return std::unexpected(directory.error());
    auto made = system::ensurePrivateDirectory(*directory, 0700);
    if (!made)
        return std::unexpected(made.error());
    std::string path = *directory + "/" + std::string(serviceSocketName);
    auto address = system::LocalSocketAddress::inDirectory(*directory, serviceSocketName);
    if (!address)
        return std::unexpected(address.error());

    auto socket = system::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0);
    if (!socket)
        return std::unexpected(socket.error());
    for (int attempt = 0;; ++attempt) {
        auto bound = address->bind(socket->get());
        if (bound)
            break;
        if (bound.error().code != EADDRINUSE || attempt > 0)
            return std::unexpected(bound.error());
        // Something is there: a live service keeps it; a socket nobody listens on is stale.
        struct stat st {};
        if (::lstat(path.c_str(), &st) < 0 || !S_ISSOCK(st.st_mode) || someoneListens(*address))
            return std::unexpected(Error::withCode("bind", EADDRINUSE));
        ::unlink(path.c_str());
    }
    if (::listen(socket->get(), SOMAXCONN) < 0)
        return std::unexpected(Error::fromErrno("listen"));
    struct stat st {};
    if (::lstat(path.c_str(), &st) < 0)
        return std::unexpected(Error::fromErrno("lstat"));
    return BoundSocket { std::move(*socket), path, st.st_ino };
}

} // namespace

// The connections of each user that are short of a passed check, oldest first. Shared with their
// connections, which leave it when they pass or end, even after the listener has gone.
class Listener::PendingHandshakes {
public:
    // Counts connection in; the oldest of its user's that it pushes over the bound, if any.
    std::shared_ptr<Connection> admit(uid_t uid, const std::shared_ptr<Connection>& connection, uint64_t& ticket)
    {
        std::lock_guard lock(m_mutex);
        ticket = m_nextTicket++;
        auto& queue = m_byUser[uid];
        queue.emplace_back(ticket, connection);
        std::shared_ptr<Connection> evicted;
        while (queue.size() > maxPendingHandshakesPerUser && !evicted) {
            evicted = queue.front().second.lock();
            queue.pop_front();
        }
        return evicted;
    }

    void leave(uid_t uid, uint64_t ticket)
    {
        std::lock_guard lock(m_mutex);
        auto found = m_byUser.find(uid);
        if (found == m_byUser.end())
            return;
        std::erase_if(found->second, [&](const auto& entry) { return entry.first == ticket; });
        if (found->second.empty())
            m_byUser.erase(found);
    }

private:
    std::mutex m_mutex;
    uint64_t m_nextTicket = 0;
    std::map<uid_t, std::deque<std::pair<uint64_t, std::weak_ptr<Connection>>>> m_byUser;
};

std::expected<std::shared_ptr<Listener>, Error> Listener::create(const std::string& serviceName,
    std::shared_ptr<dispatch::EventLoop> loop)
{
    if (!isValidServiceName(serviceName))
        return std::unexpected(Error::withCode("service name", EINVAL));
    auto activated = adoptActivatedSocket();
    if (!activated)
        return std::unexpected(activated.error());
    BoundSocket bound { std::move(*activated), std::string(), 0 };
    if (!bound.socket.valid()) {
        auto made = bindServiceSocket(serviceName);
        if (!made)
            return std::unexpected(made.error());
        bound = std::move(*made);
    }
    if (auto prepared = MessageSocket::passCredentials(bound.socket.get()); !prepared)
        return std::unexpected(prepared.error());
    std::shared_ptr<dispatch::SerialQueue> queue;
    if (loop) {
        queue = dispatch::SerialQueue::createOnLoop(loop);
    } else {
        auto created = dispatch::SerialQueue::create("kestrow.listener");
        if (!created)
            return std::unexpected(created.error());
        queue = std::move(*created);
    }
    return std::make_shared<Listener>(ConstructionKey(), std::move(bound.socket), std::move(bound.path), bound.inode, std::move(queue), std::move(loop));
}

Listener::Listener(ConstructionKey, OwnedFd socket, std::string boundPath, ino_t boundInode, std::shared_ptr<dispatch::SerialQueue> queue,
    std::shared_ptr<dispatch::EventLoop> connectionLoop)
    : m_queue(std::move(queue))
    , m_connectionLoop(std::move(connectionLoop))
    , m_boundPath(std::move(boundPath))
    , m_boundInode(boundInode)
    , m_socket(std::move(socket))
    , m_handshakeTimeout(handshakeTimeout)
    , m_pending(std::make_shared<PendingHandshakes>())
{
    if (auto reserve = system::open("/dev/null", O_RDONLY | O_CLOEXEC))
        m_reserve = std::move(*reserve);
    // Opened now, at the service's start, for every hello to bring (PeerIdentity.hpp).
    m_programFile = openOwnProgramFile();
}

Listener::~Listener()
{
    invalidate();
}

void Listener::setDelegate(const std::shared_ptr<ListenerDelegate>& delegate)
{
    std::lock_guard lock(m_mutex);
    m_delegate = delegate;
}

void Listener::setPeerVerifier(PeerVerifier verifier)
{
    std::lock_guard lock(m_mutex);
    m_verifier = std::move(verifier);
}

void Listener::setHandshakeTimeout(std::chrono::milliseconds timeout)
{
    std::lock_guard lock(m_mutex);
    m_handshakeTimeout = timeout;
}

void Listener::resume()
{
    std::lock_guard lock(m_mutex);
    if (m_resumed || m_invalidated)
        return;
    m_resumed = true;
    [[maybe_unused]] auto watched = m_queue->watch(m_socket.get(), EPOLLIN, [weak = weak_from_this()](uint32_t) {
        if (auto self = weak.lock())
            self->acceptReady();
    });
}

void Listener::invalidate()
{
    std::lock_guard lock(m_mutex);
    if (m_invalidated)
        return;
    m_invalidated = true;
    m_queue->unwatch(m_socket.get());
    m_queue->close(); // its own thread, if it has one, ends now
    m_socket.reset();
    // Remove the socket file only if it is still the one we bound: a newer service may own it now.
    struct stat st {};
    if (!m_boundPath.empty() && ::lstat(m_boundPath.c_str(), &st) == 0 && st.st_ino == m_boundInode)
        ::unlink(m_boundPath.c_str());
}

void Listener::pauseAccepting()
{
    // Out of descriptors: the listening socket stays readable, so step back instead of spinning.
    m_queue->unwatch(m_socket.get());
    m_resumed = false;
    m_queue->asyncAfter(std::chrono::milliseconds(100), [weak = weak_from_this()] {
        if (auto self = weak.lock())
            self->resume();
    });
}

OwnedFd Listener::acceptOne()
{
    // Under m_mutex.
    int fd = system::retryOnEintr([&] { return ::accept4(m_socket.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK); });
    if (fd >= 0)
        return OwnedFd(fd);
    if (errno != EMFILE && errno != ENFILE && errno != ENOBUFS && errno != ENOMEM)
        return OwnedFd();
    if ((errno == EMFILE || errno == ENFILE) && m_reserve.valid()) {
        // Out of descriptors: turn the newcomer away now rather than leave it in the backlog.
        m_reserve.reset();
        int refused = system::retryOnEintr([&] { return ::accept4(m_socket.get(), nullptr, nullptr, SOCK_CLOEXEC); });
        if (refused >= 0)
            ::close(refused);
        if (auto reserve = system::open("/dev/null", O_RDONLY | O_CLOEXEC))
            m_reserve = std::move(*reserve);
        if (refused >= 0 && m_reserve.valid())
            return OwnedFd(); // the loop reports the socket again while more wait
    }
    pauseAccepting();
    return OwnedFd();
}

void Listener::admit(const std::shared_ptr<Connection>& connection, uid_t uid, std::chrono::milliseconds timeout)
{
    uint64_t ticket = 0;
    auto evicted = m_pending->admit(uid, connection, ticket);
    connection->setHandshakeObserver(timeout, [pending = m_pending, uid, ticket] { pending->leave(uid, ticket); }, {});
    if (evicted)
        evicted->invalidate();
}

void Listener::acceptReady()
{
    // A bounded batch per readiness report (the socket is reported again while more wait): what
    // the batch set going on the same loop, such as the end of the connections it pushed over the
    // bound, runs before the next, so their descriptors are back before more are taken.
    constexpr int acceptsPerReport = 16;
    for (int i = 0; i < acceptsPerReport; ++i) {
        std::shared_ptr<ListenerDelegate> delegate;
        PeerVerifier verifier;
        std::chrono::milliseconds timeout;
        OwnedFd accepted;
        {
            std::lock_guard lock(m_mutex);
            if (m_invalidated)
                return;
            accepted = acceptOne();
            if (!accepted.valid())
                return;
            delegate = m_delegate.lock();
            verifier = m_verifier;
            timeout = m_handshakeTimeout;
        }
        ucred credentials {};
        socklen_t length = sizeof credentials;
        if (::getsockopt(accepted.get(), SOL_SOCKET, SO_PEERCRED, &credentials, &length) < 0 || credentials.uid != ::geteuid())
            continue; // another user's: refused before it costs anything more
        auto connection = Connection::createFromAcceptedSocket(std::move(accepted), m_connectionLoop);
        if (!connection)
            continue;
        (*connection)->setPeerVerifier(std::move(verifier));
        (*connection)->setOwnProgramFile(m_programFile);
        admit(*connection, credentials.uid, timeout);
        if (!delegate || !delegate->shouldAcceptNewConnection(*connection))
            (*connection)->invalidate();
    }
}

} // namespace kestrow::ipc
