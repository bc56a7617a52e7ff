// A peer that speaks nonsense, or floods, against an in-process service: each case ends that
// connection only, delivers nothing malformed, and leaves the service's memory bounded; a peer
// that only reads late is served in full.

#include "platform/ipc/Limits.hpp"
#include "platform/ipc/MessageCodec.hpp"
#include "platform/ipc/ServiceSocketPath.hpp"
#include "platform/system/System.hpp"
#include "platform/system/testing/NamedCase.hpp"
#include "tests/ipc/IpcTestSupport.hpp"

#include <cstring>
#include <optional>
#include <poll.h>
#include <span>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

using namespace kestrow;
using namespace kestrow::ipctest;
using ipc::FrameHeader;
using ipc::FrameKind;

namespace {

// A client that writes whatever bytes and descriptors a case needs.
class RawClient {
public:
    // Connects at once. A step that fails leaves m_socket invalid instead of reporting an error,
    // so a test has to check connected() before it uses the client.
    explicit RawClient(const std::string& serviceName)
    {
        auto path = ipc::serviceSocketPath(serviceName);
        auto socket = system::socket(AF_UNIX, SOCK_STREAM, 0);
        if (!path || !socket)
            return;
        sockaddr_un address {};
        address.sun_family = AF_UNIX;
        // The extra byte is the path's terminating NUL.
        std::memcpy(address.sun_path, path->c_str(), path->size() + 1);
        if (::connect(socket->get(), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0)
            m_socket = std::move(*socket);
    }

    bool connected() const { return m_socket.valid(); }
    int fd() const { return m_socket.get(); }

    // Writes the bytes in one sendmsg, with the descriptors attached to them as SCM_RIGHTS. True
    // only if the kernel took every byte. The kernel passes on duplicates, so the caller may close
    // its own descriptors as soon as this returns.
    bool send(std::span<const std::byte> bytes, std::span<const int> fds = {}, int flags = 0)
    {
        // iovec has no const form; sendmsg only reads through the pointer.
        iovec iov { const_cast<std::byte*>(bytes.data()), bytes.size() };
        msghdr message {};
        message.msg_iov = &iov;
        message.msg_iovlen = 1;
        // CMSG_SPACE counts the padding after the data and sizes the buffer, while CMSG_LEN below
        // leaves it out: for one descriptor on 64-bit Linux, 24 bytes against 20. Without
        // descriptors the buffer is never attached to the message.
        std::vector<char> control(CMSG_SPACE(sizeof(int) * fds.size()));
        if (!fds.empty()) {
            message.msg_control = control.data();
            message.msg_controllen = control.size();
            auto* header = CMSG_FIRSTHDR(&message);
            header->cmsg_level = SOL_SOCKET;
            header->cmsg_type = SCM_RIGHTS;
            header->cmsg_len = CMSG_LEN(sizeof(int) * fds.size());
            std::memcpy(CMSG_DATA(header), fds.data(), sizeof(int) * fds.size());
        }
        // MSG_NOSIGNAL turns a write to a connection the service has already closed into a false
        // result; otherwise SIGPIPE would kill the test process.
        return ::sendmsg(m_socket.get(), &message, MSG_NOSIGNAL | flags) == static_cast<ssize_t>(bytes.size());
    }

    bool sendHello() { return send(ipc::encodeHello().bytes); }

    struct Frame {
        FrameHeader header;
        std::vector<std::byte> body;
    };
    // The next frame after the service's hello, waited for; none when the connection ends first.
    std::optional<Frame> readFrame()
    {
        for (;;) {
            Frame frame;
            // The header is read straight into the struct, so this relies on both ends sharing its
            // memory layout, as frame() does when writing.
            if (!readExactly(std::as_writable_bytes(std::span(&frame.header, 1))))
                return std::nullopt;
            frame.body.resize(frame.header.bodySize);
            // An empty body succeeds at once, without waiting for more input.
            if (!readExactly(frame.body))
                return std::nullopt;
            if (frame.header.kind != FrameKind::hello)
                return frame;
        }
    }

    void close() { m_socket.reset(); }

private:
    // A stream socket may hand over a frame in pieces, so this loops until the span is full. The
    // ten seconds apply to each wait for more bytes, not to the whole read. False on a timeout, an
    // error or the end of the connection; bytes read until then are lost to the caller.
    bool readExactly(std::span<std::byte> bytes)
    {
        for (size_t done = 0; done < bytes.size();) {
            pollfd readable { m_socket.get(), POLLIN, 0 };
            if (::poll(&readable, 1, 10000) != 1)
                return false;
            auto n = ::recv(m_socket.get(), bytes.data() + done, bytes.size() - done, 0);
            if (n <= 0)
                return false;
            done += static_cast<size_t>(n);
        }
        return true;
    }

    OwnedFd m_socket;
};

// Puts header and body together as they go over the socket. With fixSize the header's bodySize is
// set from the body; without it the caller's value stays, so a header can announce a body that
// never follows.
std::vector<std::byte> frame(FrameHeader header, std::vector<std::byte> body, bool fixSize = true)
{
    if (fixSize)
        header.bodySize = static_cast<uint32_t>(body.size());
    std::vector<std::byte> bytes(sizeof header + body.size());
    std::memcpy(bytes.data(), &header, sizeof header);
    // An empty vector's data() may be null, which memcpy must not be given even for zero bytes.
    if (!body.empty())
        std::memcpy(bytes.data() + sizeof header, body.data(), body.size());
    return bytes;
}

// Encodes one string by hand: a tag byte, a four-byte length in host byte order, then the text.
// "hello" becomes 1 + 4 + 5 = 10 bytes. The text is not checked, so a case can send bytes that a
// proper encoder might refuse.
std::vector<std::byte> stringBody(const std::string& text)
{
    std::vector<std::byte> body { std::byte { 0x03 } };
    uint32_t length = static_cast<uint32_t>(text.size());
    body.resize(1 + sizeof length);
    std::memcpy(body.data() + 1, &length, sizeof length);
    for (char c : text)
        body.push_back(static_cast<std::byte>(c));
    return body;
}

std::vector<std::byte> echoRequest(uint64_t serial, const std::string& text)
{
    return frame({ .kind = FrameKind::request, .methodIndex = echo, .serial = serial }, stringBody(text));
}

struct MalformedCase : kestrow::testing::NamedCase {
    // Runs on a connected client that has sent nothing yet: a case that needs the hello sends it
    // itself.
    std::function<void(RawClient&)> send;
};

class MalformedInputTest : public IpcTest, public ::testing::WithParamInterface<MalformedCase> {};

class FloodTest : public IpcTest, public ::testing::WithParamInterface<ServiceLoop> {};

struct SilentCase : kestrow::testing::NamedCase {
    size_t helloBytes; // of the hello, sent before falling silent
};

class SilentPeerTest : public IpcTest, public ::testing::WithParamInterface<SilentCase> {};

// Whether the service has closed this side's connection (after its hello, which it sends first).
bool closedByService(RawClient& raw)
{
    // Reads away whatever has arrived, because recv reports the end of a connection only after the
    // bytes queued before it. It never blocks, so it is meant to be polled with eventually(). What
    // it reads is gone for a later readFrame().
    std::byte buffer[256];
    for (;;) {
        auto n = ::recv(raw.fd(), buffer, sizeof buffer, MSG_DONTWAIT);
        // A reset counts as closed too; EAGAIN only means that nothing more has arrived yet.
        if (n == 0 || (n < 0 && errno != EAGAIN))
            return true;
        if (n < 0)
            return false;
    }
}

} // namespace

TEST_P(MalformedInputTest, EndsThatConnectionOnlyAndDeliversNothing)
{
    startService();
    {
        // The client lives until the wait below is over. Unless the case closes it, the connection
        // can therefore not have ended by the client going away.
        RawClient raw(serviceName);
        ASSERT_TRUE(raw.connected());
        GetParam().send(raw);
        ASSERT_TRUE(m_delegate->recorder.waitForCount("service invalidated", 1));
    }
    // Index 0 is the first connection accepted, the malformed one; the well-formed client below
    // gets a service object of its own.
    EXPECT_EQ(m_delegate->service(0)->invocations(), 0u);

    auto connection = connect();
    connection->resume();
    EXPECT_TRUE(roundTrip(*proxyOf(connection))) << "the service stopped serving others";
}

INSTANTIATE_TEST_SUITE_P(Cases, MalformedInputTest,
    ::testing::Values(
        MalformedCase { "TruncatedMessage",
            [](RawClient& raw) {
                raw.sendHello();
                auto bytes = echoRequest(1, "hello");
                // The header announces a 10-byte body but only 8 follow, so the text stops at
                // "hel" when the socket closes.
                raw.send(std::span(bytes).first(bytes.size() - 2));
                raw.close();
            } },
        MalformedCase { "OversizedMessage",
            [](RawClient& raw) {
                raw.sendHello();
                // One byte over the limit, announced but not sent. The client stays open, so the
                // service has to end the connection on the header alone.
                raw.send(frame({ .bodySize = uint32_t(ipc::maxMessageSize + 1), .kind = FrameKind::request, .serial = 1 }, {}, false));
            } },
        MalformedCase { "WrongType",
            [](RawClient& raw) {
                raw.sendHello();
                std::vector<std::byte> body(9);
                body[0] = std::byte { 0x01 };
                raw.send(frame({ .kind = FrameKind::request, .methodIndex = echo, .serial = 1 }, body));
            } },
        MalformedCase { "UnknownMethodIndex",
            [](RawClient& raw) {
                raw.sendHello();
                raw.send(frame({ .kind = FrameKind::request, .methodIndex = 4000, .serial = 1 }, {}));
            } },
        MalformedCase { "OneWayMessageExpectingAReply",
            [](RawClient& raw) {
                raw.sendHello();
                std::vector<std::byte> body(9);
                body[0] = std::byte { 0x01 };
                raw.send(frame({ .kind = FrameKind::request, .methodIndex = note, .serial = 3 }, body));
            } },
        MalformedCase { "HelloLargerThanAHello",
            // Refused from its header: the body it announces is never waited for.
            [](RawClient& raw) { raw.send(frame({ .bodySize = 1024 * 1024, .kind = FrameKind::hello }, {}, false)); } },
        MalformedCase { "RequestBeforeHello", [](RawClient& raw) { raw.send(echoRequest(1, "x")); } },
        MalformedCase { "ReplyToNothingAsked",
            [](RawClient& raw) {
                raw.sendHello();
                // The body is a well-formed string, so only the frame's kind and serial can be at
                // fault.
                raw.send(frame({ .kind = FrameKind::reply, .serial = 5 }, stringBody("x")));
            } },
        MalformedCase { "TooManyDescriptors",
            [](RawClient& raw) {
                raw.sendHello();
                std::vector<OwnedFd> owned;
                std::vector<int> fds;
                // The bound is inclusive, which makes one descriptor more than a message may
                // carry. The owned vector keeps them open until they have been sent.
                for (size_t i = 0; i <= ipc::maxFdsPerMessage; ++i) {
                    owned.push_back(std::move(*system::eventfd(0, 0)));
                    fds.push_back(owned.back().get());
                }
                raw.send(echoRequest(1, "x"), fds);
            } },
        MalformedCase { "DescriptorNoValueClaims",
            [](RawClient& raw) {
                raw.sendHello();
                auto fd = system::eventfd(0, 0);
                int fds[] = { fd->get() };
                // fdCount agrees with the one descriptor attached, but the string in the body
                // makes no use of it.
                auto bytes = frame({ .kind = FrameKind::request, .fdCount = 1, .methodIndex = echo, .serial = 1 }, stringBody("x"));
                raw.send(bytes, fds);
            } },
        MalformedCase { "DescriptorValueWhereAStringIsDeclared",
            [](RawClient& raw) {
                raw.sendHello();
                auto fd = system::eventfd(0, 0);
                int fds[] = { fd->get() };
                // Count and descriptor agree here as well; what is wrong is the body, a descriptor
                // value where echo takes a string.
                raw.send(frame({ .kind = FrameKind::request, .fdCount = 1, .methodIndex = echo, .serial = 1 }, { std::byte { 0x08 } }), fds);
            } },
        MalformedCase { "DescriptorValueWithoutItsDescriptor",
            [](RawClient& raw) {
                raw.sendHello();
                // The same one-byte body as in the case before, now with fdCount left at zero and
                // nothing attached.
                raw.send(frame({ .kind = FrameKind::request, .methodIndex = handBack, .serial = 1 }, { std::byte { 0x08 } }));
            } },
        MalformedCase { "DescriptorNoFrameDeclares",
            [](RawClient& raw) {
                auto fd = system::eventfd(0, 0);
                int fds[] = { fd->get() };
                // Sent by hand because sendHello() cannot attach descriptors. The hello's own
                // bytes are unchanged.
                raw.send(ipc::encodeHello().bytes, fds);
            } },
        MalformedCase { "StringThatIsNotUtf8",
            [](RawClient& raw) {
                raw.sendHello();
                // 0xC3 opens a two-byte sequence, but 0x28 is no continuation byte. The length
                // field is right, so only the text is malformed.
                raw.send(frame({ .kind = FrameKind::request, .methodIndex = echo, .serial = 1 }, stringBody("\xc3\x28")));
            } },
        MalformedCase { "GarbageHeader",
            [](RawClient& raw) {
                // No hello goes first, so the service meets these bytes where it expects the first
                // header.
                std::vector<std::byte> garbage(64, std::byte { 0xff });
                raw.send(garbage);
            } }),
    kestrow::testing::caseName);

// Requests to hold stay unanswered until the test releases them, which lets it fill the service's
// allowance exactly, see reading stop, and then see it start again.
TEST_P(FloodTest, APeerWithTooManyUnansweredRequestsIsNotReadUntilSomeAreAnswered)
{
    startService(GetParam());
    RawClient raw(serviceName);
    ASSERT_TRUE(raw.connected());
    ASSERT_TRUE(raw.sendHello());
    // Far more requests than the service may take in, in one write: the kernel takes them in
    // whole, however fast or slow the service reads.
    constexpr uint64_t requestCount = 16 * ipc::maxUnansweredRequests;
    std::vector<std::byte> requests;
    for (uint64_t serial = 1; serial <= requestCount; ++serial) {
        auto request = frame({ .kind = FrameKind::request, .methodIndex = hold, .serial = serial }, {});
        requests.insert(requests.end(), request.begin(), request.end());
    }
    ASSERT_TRUE(raw.send(requests));
    // service(0) is null until the listener has accepted the connection, hence the check before
    // each use.
    ASSERT_TRUE(eventually([&] { return m_delegate->service(0) && m_delegate->service(0)->heldReplies() == ipc::maxUnansweredRequests; }))
        << (m_delegate->service(0) ? m_delegate->service(0)->invocations() : 999) << " taken in, " << m_delegate->recorder.count("service invalidated") << " ended";
    // Nothing more is taken in while they stay unanswered. (A short look: the absence of events.)
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(m_delegate->service(0)->invocations(), ipc::maxUnansweredRequests);

    // Answering the held requests frees the whole allowance. The service then takes in one more
    // batch, which is held in its turn, so the count comes to rest at twice the limit although
    // sixteen times the limit was sent.
    m_delegate->service(0)->releaseHeldReplies();
    EXPECT_TRUE(eventually([&] { return m_delegate->service(0)->invocations() == 2 * ipc::maxUnansweredRequests; }))
        << m_delegate->service(0)->invocations() << " requests taken in, " << m_delegate->service(0)->heldReplies() << " held";
}

// The peer reads nothing until the service has answered everything: the reply to its first request
// takes a whole message, and a routine one follows for every other request it may have open.
TEST_P(FloodTest, APeerThatReadsLateGetsAReplyOfTheLargestSizeAndEveryReplyBehindItWhole)
{
    startService(GetParam());
    RawClient raw(serviceName);
    ASSERT_TRUE(raw.connected());
    ASSERT_TRUE(raw.sendHello());
    // A string's tag and length take 5 bytes of a body.
    std::vector<std::vector<std::byte>> bodies { stringBody(std::string(ipc::maxMessageSize - 5, 'L')) };
    // Together with the large one this makes exactly as many requests as may be open at once. The
    // fill letter changes from one to the next ('b' for i = 1, 'a' again at 26), so neighbouring
    // replies that were swapped or mixed would show.
    for (size_t i = 1; i < ipc::maxUnansweredRequests; ++i)
        bodies.push_back(stringBody(std::string(ipc::routineMessageSize - 5, static_cast<char>('a' + i % 26))));
    for (uint64_t serial = 1; serial <= bodies.size(); ++serial)
        ASSERT_TRUE(raw.send(frame({ .kind = FrameKind::request, .methodIndex = echo, .serial = serial }, bodies[serial - 1])))
            << "the service hung up before request " << serial;
    auto service = m_delegate->service(0);
    ASSERT_TRUE(service);
    // Nothing has been read from the socket so far, not even the service's hello, which
    // readFrame() skips later.
    ASSERT_TRUE(eventually([&] { return service->invocations() == bodies.size(); })) << service->invocations() << " answered";

    // Replies are expected in the order of the requests, and each body must equal its request's
    // byte for byte, since echo sends the string back.
    for (uint64_t serial = 1; serial <= bodies.size(); ++serial) {
        auto reply = raw.readFrame();
        ASSERT_TRUE(reply) << "the connection ended before reply " << serial;
        EXPECT_EQ(reply->header.kind, FrameKind::reply);
        EXPECT_EQ(reply->header.serial, serial);
        EXPECT_TRUE(reply->body == bodies[serial - 1]) << "reply " << serial << " is not its request's string";
    }
    // A serial not used before, to show that the connection still serves after the backlog has
    // drained.
    ASSERT_TRUE(raw.send(echoRequest(bodies.size() + 1, "after")));
    auto after = raw.readFrame();
    ASSERT_TRUE(after) << "not served after catching up";
    EXPECT_EQ(after->header.serial, bodies.size() + 1);
    EXPECT_EQ(m_delegate->recorder.count("service invalidated"), 0u);
}

// The client keeps sending 64 KiB echo requests and never reads, so the replies pile up on the
// service's side. At most 999 requests go out, about 62 MiB, and the service must have hung up by
// then.
TEST_P(FloodTest, APeerThatDoesNotReadItsRepliesIsDisconnectedInsteadOfQueuedForWithoutEnd)
{
    startService(GetParam());
    RawClient raw(serviceName);
    ASSERT_TRUE(raw.connected());
    ASSERT_TRUE(raw.sendHello());
    auto request = echoRequest(1, std::string(64 * 1024, 'x'));
    bool disconnected = false;
    for (uint64_t serial = 1; serial < 1000 && !disconnected; ++serial) {
        // Only the serial differs between requests, so it is overwritten in place and the large
        // buffer is reused.
        std::memcpy(request.data() + offsetof(FrameHeader, serial), &serial, sizeof serial);
        size_t offset = 0;
        while (offset < request.size()) {
            pollfd writable { raw.fd(), POLLOUT, 0 };
            // Ten seconds without room to write also end the loop. The check for "service
            // invalidated" at the end is what tells a real disconnect from a stall.
            if (::poll(&writable, 1, 10000) != 1 || (writable.revents & (POLLERR | POLLHUP))) {
                disconnected = true;
                break;
            }
            auto n = ::send(raw.fd(), request.data() + offset, request.size() - offset, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n < 0 && errno != EAGAIN) {
                disconnected = true;
                break;
            }
            // After EAGAIN n is -1: the offset stays where it is and the loop polls again.
            offset += n > 0 ? static_cast<size_t>(n) : 0;
        }
    }
    EXPECT_TRUE(disconnected);
    EXPECT_TRUE(m_delegate->recorder.waitForCount("service invalidated", 1));
}

INSTANTIATE_TEST_SUITE_P(Service, FloodTest, bothServiceLoops(), serviceLoopName);

TEST_P(SilentPeerTest, IsEndedOnceTheHandshakeTimeIsUpAndNoLongerCounts)
{
    // Has to be set before startService(), which hands it to the listener once.
    m_handshakeTimeout = 100ms;
    startService();
    RawClient raw(serviceName);
    ASSERT_TRUE(raw.connected());
    auto hello = ipc::encodeHello().bytes;
    if (GetParam().helloBytes > 0) {
        ASSERT_TRUE(raw.send(std::span(hello).first(GetParam().helloBytes)));
    }
    ASSERT_TRUE(m_delegate->recorder.waitForCount("service invalidated", 1));
    // Polled, because the service may report the invalidation before the close is visible at this
    // end.
    EXPECT_TRUE(eventually([&] { return closedByService(raw); }));
    EXPECT_TRUE(eventually([&] { return m_delegate->liveConnections() == 0; }));
}

// The second case sends the whole header and a single byte of the body, so the hello has begun but
// is not complete.
INSTANTIATE_TEST_SUITE_P(Cases, SilentPeerTest,
    ::testing::Values(SilentCase { "SaysNothing", 0 }, SilentCase { "StopsWithinItsHello", sizeof(FrameHeader) + 1 }),
    kestrow::testing::caseName);

TEST_F(IpcTest, ConnectionsShortOfTheirHandshakeAreBoundedOldestEndedFirstAndOthersAreStillServed)
{
    m_handshakeTimeout = 1h; // none ends for its time here
    startService();
    constexpr size_t beyond = 8;
    // Holding on to every client keeps its end open, so only the service can end one of them.
    std::vector<std::unique_ptr<RawClient>> silent;
    for (size_t i = 0; i < ipc::maxPendingHandshakesPerUser + beyond; ++i) {
        silent.push_back(std::make_unique<RawClient>(serviceName));
        ASSERT_TRUE(silent.back()->connected());
    }
    // The clients were connected in index order, so the first eight are the oldest, and they are
    // the ones expected to make way for the last eight.
    for (size_t i = 0; i < beyond; ++i)
        EXPECT_TRUE(eventually([&] { return closedByService(*silent[i]); })) << "the silent connection " << i << " is still open";
    ASSERT_TRUE(eventually([&] { return m_delegate->liveConnections() == ipc::maxPendingHandshakesPerUser; }));

    auto connection = connect();
    connection->resume();
    EXPECT_TRUE(roundTrip(*proxyOf(connection)));
    // The one extra is the client that completed its handshake. It may have pushed out one more
    // silent connection while its own was pending, so the total can also be one lower.
    EXPECT_LE(m_delegate->liveConnections(), ipc::maxPendingHandshakesPerUser + 1);
}
