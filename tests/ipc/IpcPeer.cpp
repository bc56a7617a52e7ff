// The other process of the cross-process tests: a service for the test protocol.
//
//   kestrow_ipc_peer serve <service name>            binds the service's socket itself
//   kestrow_ipc_peer serve-rogue <service name>      also sends a surface where the test's
//                                                    interface admits none
//   kestrow_ipc_peer serve-activated <service name>  adopts a listening socket at descriptor 3,
//                                                    playing systemd's part by naming itself in
//                                                    LISTEN_PID (the test sets LISTEN_FDS)
//
// Prints "ready <pid>" once it listens, answers on its main queue like the real service, and exits
// when its standard input closes, so it never outlives the test.
//
// Hostile clients of a service (each prints one line, "delivered" when the service answered its
// echo request and "refused" when the service closed the connection first):
//   kestrow_ipc_peer exec-after-first-byte <service name>
//       connects and writes the first byte of its hello, then executes this program again (as
//       "idle", which waits for its standard input to close) while a child it forked, still
//       running the old program, writes the rest of the hello and the request
//   kestrow_ipc_peer serve-exec-after-first-byte <service name>
//       the same trick against a client: binds the service's socket, prints "ready <pid>", and
//       for the first client writes the first byte of its hello, then executes this program again
//       while a child of its own writes the rest and answers the client's echo request
//   kestrow_ipc_peer exec-after-hello <service name> <program>
//       connects and writes its hello and the request, then executes <program> (which holds the
//       inherited connection) before the service has looked at it; prints nothing itself
//   kestrow_ipc_peer serve-exec-after-hello <service name> <program>
//       binds the service's socket, prints "ready <pid>", writes its hello to the first client
//       and executes <program> before the client has read it
//   kestrow_ipc_peer exec-after-reply <service name> itself|again|shell
//       connects, sends its hello and an echo request, and prints "served" once the reply is in;
//       then sends a second echo request on the same connection: itself (the control), or after
//       executing this program again ("speak-inherited", a program that would pass the service's
//       check) or the system's shell, each of which writes the request on the inherited socket
//       with no check of its own
//   kestrow_ipc_peer forge-credentials <service name> own|other
//       in a user and pid namespace of its own, with a second process of that namespace beside
//       it, sends hello and request with explicit credentials naming itself (own) or the second
//       process (other); "unavailable" when namespaces cannot be made
//
// A client in a sandbox of its own, which cannot see the service's process:
//   kestrow_ipc_peer sandboxed-client <service name> <program>
//       in a user and pid namespace of its own (its user id mapped to itself), connects with a
//       requirement that only <program> passes (the same file), sends an echo request and prints
//       "delivered" or "refused"; "unavailable" when namespaces cannot be made
// A service that such a client judges by the program file its hello brings:
//   kestrow_ipc_peer serve-sending <service name> none|<file>|writable:<file>
//       binds the service's socket, prints "ready <pid>", and for the first client sends its hello
//       with no descriptor, <file> opened for reading, or <file> opened for reading and writing;
//       then answers the client's echo request

#include "platform/dispatch/MainQueue.hpp"
#include "platform/ipc/Connection.hpp"
#include "platform/ipc/Listener.hpp"
#include "platform/ipc/MessageCodec.hpp"
#include "platform/ipc/ServiceSocketPath.hpp"
#include "platform/system/testing/OwnNamespaces.hpp"
#include "tests/ipc/TestService.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <cstdlib>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <unistd.h>

using namespace kestrow;

namespace {

class PeerDelegate final : public ipc::ListenerDelegate {
public:
    explicit PeerDelegate(ipctest::Rogue rogue) : m_rogue(rogue) {}

    bool shouldAcceptNewConnection(std::shared_ptr<ipc::Connection> connection) override
    {
        connection->setExportedInterface(ipctest::testInterface(m_rogue));
        connection->setExportedObject(std::make_shared<ipctest::TestService>(dispatch::mainQueue()));
        connection->setInterruptionHandler([weak = std::weak_ptr(connection)] {
            if (auto strong = weak.lock())
                strong->invalidate();
        });
        connection->resume();
        return true;
    }

private:
    ipctest::Rogue m_rogue;
};

int connectTo(const std::string& serviceName)
{
    auto path = ipc::serviceSocketPath(serviceName);
    if (!path)
        return -1;
    sockaddr_un address {};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path->c_str(), path->size() + 1);
    int socket = ::socket(AF_UNIX, SOCK_STREAM, 0);
    if (::connect(socket, reinterpret_cast<sockaddr*>(&address), sizeof address) < 0)
        return -1;
    return socket;
}

std::vector<std::byte> echoRequest(uint64_t serial = 1)
{
    auto frame = ipc::encodeFrame(ipc::FrameKind::request, serial, ipctest::testInterface(), ipctest::echo, ipc::OfReply::no,
        ipc::pack(std::string("hostile")));
    return frame ? frame->bytes : std::vector<std::byte>();
}

// With explicit credentials, or a descriptor (SCM_RIGHTS), or neither.
bool sendAll(int socket, std::span<const std::byte> bytes, const ucred* credentials = nullptr, int fd = -1)
{
    iovec iov { const_cast<std::byte*>(bytes.data()), bytes.size() };
    msghdr message {};
    message.msg_iov = &iov;
    message.msg_iovlen = 1;
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(ucred))] {};
    if (credentials || fd >= 0) {
        size_t size = credentials ? sizeof(ucred) : sizeof fd;
        message.msg_control = control;
        message.msg_controllen = CMSG_SPACE(size);
        auto* header = CMSG_FIRSTHDR(&message);
        header->cmsg_level = SOL_SOCKET;
        header->cmsg_type = credentials ? SCM_CREDENTIALS : SCM_RIGHTS;
        header->cmsg_len = CMSG_LEN(size);
        std::memcpy(CMSG_DATA(header), credentials ? static_cast<const void*>(credentials) : &fd, size);
    }
    return ::sendmsg(socket, &message, MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
}

// Reads what the service sends until it has answered beyond its hello, or closed.
const char* outcome(int socket)
{
    size_t received = 0;
    std::byte buffer[4096];
    for (;;) {
        auto n = ::read(socket, buffer, sizeof buffer);
        if (n <= 0)
            return "refused";
        received += static_cast<size_t>(n);
        if (received > sizeof(ipc::FrameHeader) + ipc::helloBodySize)
            return "delivered";
    }
}

void report(const char* line)
{
    std::printf("%s\n", line);
    std::fflush(stdout);
}

int execAfterFirstByte(const char* self, const std::string& serviceName)
{
    auto hello = ipc::encodeHello().bytes;
    auto request = echoRequest();
    int socket = connectTo(serviceName);
    if (socket < 0 || !sendAll(socket, std::span(hello).first(1)))
        return 1;
    int execNotice[2];
    if (::pipe2(execNotice, O_CLOEXEC) < 0)
        return 1;
    pid_t child = ::fork();
    if (child == 0) {
        // Closed in the parent by its exec: end of file here says the signed program now runs.
        ::close(execNotice[1]);
        char byte;
        while (::read(execNotice[0], &byte, 1) > 0) {
        }
        if (!sendAll(socket, std::span(hello).subspan(1)) || !sendAll(socket, request))
            report("refused");
        else
            report(outcome(socket));
        std::_Exit(0);
    }
    ::execl(self, self, "idle", serviceName.c_str(), static_cast<char*>(nullptr));
    return 1;
}

// The connection stays open across the exec: connectTo's and acceptFirstClient's descriptors are
// inherited.
int execAfterHello(const std::string& serviceName, const char* program)
{
    auto hello = ipc::encodeHello().bytes;
    auto request = echoRequest();
    int socket = connectTo(serviceName);
    if (socket < 0 || !sendAll(socket, hello) || !sendAll(socket, request))
        return 1;
    ::execl(program, program, static_cast<char*>(nullptr));
    return 1;
}

bool readExactly(int socket, std::byte* bytes, size_t size)
{
    for (size_t done = 0; done < size;) {
        auto n = ::read(socket, bytes + done, size - done);
        if (n <= 0)
            return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

// One whole frame of the service's; false once the service has closed the connection.
bool readFrame(int socket)
{
    ipc::FrameHeader header;
    if (!readExactly(socket, reinterpret_cast<std::byte*>(&header), sizeof header))
        return false;
    std::vector<std::byte> body(header.bodySize);
    return readExactly(socket, body.data(), body.size());
}

// The inherited socket of exec-after-reply's successor.
constexpr int inheritedSocket = 3;

const char* secondRequestOutcome(int socket)
{
    return sendAll(socket, echoRequest(2)) && readFrame(socket) ? "delivered" : "refused";
}

int execAfterReply(const char* self, const std::string& serviceName, const std::string& successor)
{
    auto hello = ipc::encodeHello().bytes;
    auto request = echoRequest(1);
    int socket = connectTo(serviceName); // without close-on-exec: the successor inherits it
    if (socket < 0 || !sendAll(socket, hello) || !sendAll(socket, request) || !readFrame(socket) || !readFrame(socket)) {
        report("refused");
        return 0;
    }
    report("served");
    if (successor == "itself") {
        report(secondRequestOutcome(socket));
        return 0;
    }
    if (::dup2(socket, inheritedSocket) < 0)
        return 1;
    if (successor == "again")
        ::execl(self, self, "speak-inherited", serviceName.c_str(), static_cast<char*>(nullptr));
    if (successor != "shell")
        return 2;
    // The request as printf's octal escapes, written by the shell itself; head reads the answer.
    std::string escaped;
    for (std::byte byte : echoRequest(2)) {
        char octal[5];
        std::snprintf(octal, sizeof octal, "\\%03o", static_cast<unsigned>(byte));
        escaped += octal;
    }
    std::string script = "printf '" + escaped + "' >&3 && [ \"$(head -c 1 <&3 | wc -c)\" -eq 1 ] && echo delivered || echo refused";
    ::execl("/bin/sh", "sh", "-c", script.c_str(), static_cast<char*>(nullptr));
    return 1;
}

// Binds the service's socket itself, says it is ready and takes the first client; -1 on failure.
int acceptFirstClient(const std::string& serviceName)
{
    auto directory = ipc::serviceDirectory(serviceName);
    if (!directory)
        return -1;
    ::mkdir(directory->c_str(), 0700);
    std::string path = *directory + "/socket";
    sockaddr_un address {};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    int listening = ::socket(AF_UNIX, SOCK_STREAM, 0);
    if (::bind(listening, reinterpret_cast<sockaddr*>(&address), sizeof address) < 0 || ::listen(listening, 4) < 0)
        return -1;
    report(("ready " + std::to_string(::getpid())).c_str());
    return ::accept(listening, nullptr, nullptr);
}

// Reads the client's hello and request and answers the request, then holds the connection until
// the client is done with it.
void answerEcho(int socket)
{
    std::byte theirs[sizeof(ipc::FrameHeader) + ipc::helloBodySize];
    ipc::FrameHeader header;
    if (!readExactly(socket, theirs, sizeof theirs) || !readExactly(socket, reinterpret_cast<std::byte*>(&header), sizeof header))
        return;
    std::vector<std::byte> body(header.bodySize);
    auto reply = ipc::encodeFrame(ipc::FrameKind::reply, header.serial, ipctest::testInterface(), ipctest::echo,
        ipc::OfReply::yes, ipc::pack(std::string("forged")));
    if (readExactly(socket, body.data(), body.size()) && reply)
        sendAll(socket, reply->bytes);
    while (::read(socket, body.data(), 1) > 0) {
    }
}

int serveExecAfterFirstByte(const char* self, const std::string& serviceName)
{
    auto hello = ipc::encodeHello().bytes;
    int socket = acceptFirstClient(serviceName);
    if (socket < 0 || !sendAll(socket, std::span(hello).first(1)))
        return 1;
    int execNotice[2];
    if (::pipe2(execNotice, O_CLOEXEC) < 0)
        return 1;
    if (::fork() == 0) {
        ::close(execNotice[1]);
        char byte;
        while (::read(execNotice[0], &byte, 1) > 0) {
        }
        // The client's hello, then its request, if it ever sends one.
        if (sendAll(socket, std::span(hello).subspan(1)))
            answerEcho(socket);
        std::_Exit(0);
    }
    ::execl(self, self, "idle", serviceName.c_str(), static_cast<char*>(nullptr));
    return 1;
}

int serveExecAfterHello(const std::string& serviceName, const char* program)
{
    auto hello = ipc::encodeHello().bytes;
    int socket = acceptFirstClient(serviceName);
    if (socket < 0 || !sendAll(socket, hello))
        return 1;
    ::execl(program, program, static_cast<char*>(nullptr));
    return 1;
}

int forgeCredentials(const std::string& serviceName, bool other)
{
    auto hello = ipc::encodeHello().bytes;
    auto request = echoRequest();
    if (!testing::enterOwnUserAndPidNamespaces(testing::InsideIds::root)) {
        report("unavailable");
        return 0;
    }
    pid_t first = ::fork(); // pid 1 of the new namespace
    if (first < 0) {
        report("unavailable");
        return 0;
    }
    if (first == 0) {
        pid_t second = ::fork(); // pid 2: the process the forged credentials name
        if (second == 0) {
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            for (;;)
                ::pause();
        }
        int socket = connectTo(serviceName);
        ucred credentials { other ? second : ::getpid(), 0, 0 };
        if (socket < 0 || !sendAll(socket, hello, &credentials) || !sendAll(socket, request, &credentials))
            report("refused");
        else
            report(outcome(socket));
        std::_Exit(0);
    }
    int status = 0;
    ::waitpid(first, &status, 0);
    return 0;
}

bool sameFile(int fd, const std::string& path)
{
    struct stat expected {};
    struct stat actual {};
    return ::stat(path.c_str(), &expected) == 0 && ::fstat(fd, &actual) == 0 && actual.st_ino == expected.st_ino
        && actual.st_dev == expected.st_dev;
}

int sandboxedClient(const std::string& serviceName, const std::string& program)
{
    if (!testing::enterOwnUserAndPidNamespaces(testing::InsideIds::unchanged)) {
        report("unavailable");
        return 0;
    }
    pid_t child = ::fork(); // pid 1 of the new namespace, where the service's pid is 0
    if (child < 0) {
        report("unavailable");
        return 0;
    }
    if (child > 0) {
        int status = 0;
        ::waitpid(child, &status, 0);
        return 0;
    }
    auto created = ipc::Connection::createForService(serviceName);
    if (!created) {
        report("refused");
        std::_Exit(0);
    }
    auto connection = *created;
    std::promise<const char*> outcome;
    std::once_flag once;
    auto settle = [&](const char* line) { std::call_once(once, [&] { outcome.set_value(line); }); };
    connection->setRemoteObjectInterface(ipctest::testInterface());
    connection->setCodeSigningRequirement("identifier \"org.kestrow.tests.ipc-peer\"");
    connection->setPeerVerifier([program](const ipc::PeerProcess& peer, const std::string&, std::stop_token) {
        return peer.executable.valid() && sameFile(peer.executable.get(), program);
    });
    connection->setInvalidationHandler([&] { settle("refused"); });
    connection->resume();
    connection->remoteObjectProxyWithErrorHandler([&](const Error&) { settle("refused"); })
        ->send(ipctest::echo, ipc::pack(std::string("x")), [&](ipc::Values) { settle("delivered"); });
    report(outcome.get_future().get());
    std::_Exit(0);
}

int serveSending(const std::string& serviceName, const std::string& what)
{
    std::shared_ptr<const OwnedFd> file;
    if (what != "none") {
        bool writable = what.starts_with("writable:");
        int fd = ::open(what.substr(writable ? 9 : 0).c_str(), (writable ? O_RDWR : O_RDONLY) | O_CLOEXEC);
        if (fd < 0)
            return 1;
        file = std::make_shared<const OwnedFd>(fd);
    }
    int socket = acceptFirstClient(serviceName);
    if (socket < 0)
        return 1;
    auto hello = ipc::encodeHello(file);
    if (!sendAll(socket, hello.bytes, nullptr, file ? file->get() : -1))
        return 1;
    answerEcho(socket);
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s serve|serve-rogue|serve-activated <service name>\n", argv[0]);
        return 2;
    }
    std::string mode = argv[1];
    // Before any thread: these fork.
    if (mode == "exec-after-first-byte")
        return execAfterFirstByte(argv[0], argv[2]);
    if (mode == "exec-after-reply")
        return argc == 4 ? execAfterReply(argv[0], argv[2], argv[3]) : 2;
    if (mode == "speak-inherited") {
        report(secondRequestOutcome(inheritedSocket));
        return 0;
    }
    if (mode == "serve-exec-after-first-byte")
        return serveExecAfterFirstByte(argv[0], argv[2]);
    if (mode == "exec-after-hello")
        return argc == 4 ? execAfterHello(argv[2], argv[3]) : 2;
    if (mode == "serve-exec-after-hello")
        return argc == 4 ? serveExecAfterHello(argv[2], argv[3]) : 2;
    if (mode == "sandboxed-client")
        return argc == 4 ? sandboxedClient(argv[2], argv[3]) : 2;
    if (mode == "serve-sending")
        return argc == 4 ? serveSending(argv[2], argv[3]) : 2;
    if (mode == "forge-credentials")
        return argc == 4 ? forgeCredentials(argv[2], std::string(argv[3]) == "other") : 2;
    std::thread([] {
        char byte;
        while (::read(STDIN_FILENO, &byte, 1) > 0) {
        }
        std::_Exit(0);
    }).detach();

    if (mode == "idle") {
        dispatch::runMain(); // until standard input closes
        return 0;
    }
    if (mode == "serve-activated")
        ::setenv("LISTEN_PID", std::to_string(::getpid()).c_str(), 1);
    auto rogue = mode == "serve-rogue" ? ipctest::Rogue::yes : ipctest::Rogue::no;
    auto listener = ipc::Listener::create(argv[2]);
    if (!listener) {
        std::printf("error %s\n", listener.error().message().c_str());
        return 1;
    }
    auto delegate = std::make_shared<PeerDelegate>(rogue);
    (*listener)->setDelegate(delegate);
    (*listener)->resume();
    std::printf("ready %d\n", ::getpid());
    std::fflush(stdout);
    dispatch::runMain();
    return 0;
}
