// What a socket sends on its own loop's thread waits for the end of the loop's turn and then goes
// out in order, every frame with its own descriptors; what another thread sends goes out at once.
// What the peer has not read yet stays queued, up to room for a frame of the largest size and a
// routine frame for each request the peer may have open, and no further.

#include "platform/dispatch/SerialQueue.hpp"
#include "platform/ipc/MessageSocket.hpp"
#include "platform/system/System.hpp"
#include "platform/system/testing/TestSupport.hpp"

#include <gtest/gtest.h>

#include <cstring>

#include <fcntl.h>
#include <future>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/socket.h>

namespace kestrow::ipc {
namespace {

using namespace std::chrono_literals;

// What the tests keep of a frame. Descriptors are only counted, so the record can outlive the
// frame, and the defaulted equality lets a whole vector be compared at once, order included.
struct Received {
    FrameKind kind;
    uint64_t serial;
    size_t fdCount;
    bool operator==(const Received&) const = default;
};

class MessageSocketTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        auto pair = system::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        ASSERT_TRUE(pair);
        // The number is noted before the descriptor is moved into the receiver. The fixture does
        // not own it; it only lets bytesArrived() look at the receiving end.
        m_receiverFd = pair->second.get();
        sender = *MessageSocket::create(std::move(pair->first), *senderQueue);
        receiver = *MessageSocket::create(std::move(pair->second), *receiverQueue);
        ASSERT_TRUE(sender->attach([](uint32_t) { }));
        ASSERT_TRUE(receiver->attach([this](uint32_t) {
            receiver->receive([this](MessageSocket::ReceivedFrame& frame) {
                std::lock_guard lock(m_mutex);
                m_received.push_back({ frame.header.kind, frame.header.serial, frame.fds.size() });
                return true;
            });
        }));
    }

    void TearDown() override
    {
        senderQueue->close();
        receiverQueue->close();
        sender->detach();
        receiver->detach();
    }

    // Returns a copy made under the lock, because the receive handler may append while the test's
    // thread compares.
    std::vector<Received> received()
    {
        std::lock_guard lock(m_mutex);
        return m_received;
    }

    // Looks at the receiving end with a zero timeout, so it neither waits nor consumes anything
    // the receiver has yet to read.
    bool bytesArrived() const
    {
        pollfd entry { m_receiverFd, POLLIN, 0 };
        return ::poll(&entry, 1, 0) == 1;
    }

    std::shared_ptr<dispatch::SerialQueue> senderQueue = *dispatch::SerialQueue::create("test.sender");
    std::shared_ptr<dispatch::SerialQueue> receiverQueue = *dispatch::SerialQueue::create("test.receiver");
    std::shared_ptr<MessageSocket> sender;
    std::shared_ptr<MessageSocket> receiver;

private:
    int m_receiverFd = -1;
    std::mutex m_mutex;
    std::vector<Received> m_received;
};

TEST_F(MessageSocketTest, FramesSentDuringALoopTurnLeaveAtItsEndInOrderEachWithItsDescriptors)
{
    auto file = system::open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_TRUE(file);
    // encodeHello() is given shared ownership, so the test's own handle stays valid after the
    // call.
    auto shared = std::make_shared<const OwnedFd>(std::move(*file));
    std::promise<bool> heldDuringTheTurn;
    senderQueue->async([&] {
        sender->send(encodeEmptyFrame(FrameKind::reply, 1));
        sender->send(encodeEmptyFrame(FrameKind::reply, 2));
        sender->send(encodeHello(shared)); // carries a descriptor: its own call
        sender->send(encodeEmptyFrame(FrameKind::reply, 3));
        // Two looks are needed: a frame that left early may still lie in the socket, where poll
        // sees it, or may already have been read and recorded by the receiver.
        heldDuringTheTurn.set_value(!bytesArrived() && received().empty());
    });
    // Waiting here also keeps the locals that the block captured by reference alive while it uses
    // them.
    EXPECT_TRUE(heldDuringTheTurn.get_future().get()) << "a frame went out before the turn ended";
    ASSERT_TRUE(testing::eventually([&] { return received().size() == 4; }));
    // The hello has serial 0 and the only descriptor. Had the frames been merged or the descriptor
    // gone with a neighbour, a count of 1 would show up beside serial 2 or 3.
    std::vector<Received> expected {
        { FrameKind::reply, 1, 0 },
        { FrameKind::reply, 2, 0 },
        { FrameKind::hello, 0, 1 },
        { FrameKind::reply, 3, 0 },
    };
    EXPECT_EQ(received(), expected);
}

TEST_F(MessageSocketTest, AFrameSentFromAnotherThreadGoesOutAtOnce)
{
    // The sender's loop has nothing to do and takes no turn: only a write made now arrives.
    EXPECT_EQ(sender->send(encodeEmptyFrame(FrameKind::reply, 7)), MessageSocket::SendOutcome::sent);
    ASSERT_TRUE(testing::eventually([&] { return received().size() == 1; }));
    EXPECT_EQ(received().front(), (Received { FrameKind::reply, 7, 0 }));
}

// A frame whose body is a pattern of the serial, so that the receiver can tell it arrived whole.
EncodedFrame patternFrame(uint64_t serial, size_t bodySize)
{
    FrameHeader header { .bodySize = static_cast<uint32_t>(bodySize), .kind = FrameKind::reply, .serial = serial };
    EncodedFrame frame;
    frame.bytes.resize(sizeof header + bodySize);
    std::memcpy(frame.bytes.data(), &header, sizeof header);
    for (size_t i = 0; i < bodySize; ++i)
        frame.bytes[sizeof header + i] = static_cast<std::byte>((i * 31 + serial) & 0xff);
    return frame;
}

bool hasPattern(uint64_t serial, std::span<const std::byte> body)
{
    for (size_t i = 0; i < body.size(); ++i) {
        if (body[i] != static_cast<std::byte>((i * 31 + serial) & 0xff))
            return false;
    }
    return true;
}

// A sender whose peer reads nothing until startReading(): the kernel's buffers are filled first,
// so everything the test sends after that stays in the sender's queue.
class UnreadPeerTest : public ::testing::Test {
protected:
    static constexpr uint64_t firstSerial = 1'000'000; // above those of the frames that fill the kernel's buffers

    void SetUp() override
    {
        auto pair = system::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        ASSERT_TRUE(pair);
        m_peerFd = std::move(pair->second);
        sender = *MessageSocket::create(std::move(pair->first), *senderQueue);
        ASSERT_TRUE(sender->attach([this](uint32_t events) {
            if (events & EPOLLOUT)
                sender->flush();
        }));
        for (uint64_t serial = 1; sender->send(encodeEmptyFrame(FrameKind::reply, serial)) == MessageSocket::SendOutcome::sent; ++serial)
            ASSERT_LT(serial, firstSerial);
    }

    void TearDown() override
    {
        // Each socket is let go of on its own queue, so that its last reads and writes there are
        // over before the test destroys it here.
        for (auto [queue, socket] : { std::pair(senderQueue, sender), std::pair(receiverQueue, receiver) }) {
            if (!socket)
                continue;
            std::promise<void> detached;
            queue->async([&, socket] {
                socket->detach();
                detached.set_value();
            });
            detached.get_future().wait();
        }
        senderQueue->close();
        receiverQueue->close();
    }

    void startReading()
    {
        receiver = *MessageSocket::create(std::move(m_peerFd), *receiverQueue);
        ASSERT_TRUE(receiver->attach([this](uint32_t) {
            receiver->receive([this](MessageSocket::ReceivedFrame& frame) {
                if (frame.header.serial >= firstSerial) {
                    std::lock_guard lock(m_mutex);
                    m_received.push_back({ frame.header.serial, frame.body.size(), hasPattern(frame.header.serial, frame.body) });
                }
                return true;
            });
        }));
    }

    struct Arrival {
        uint64_t serial;
        size_t bodySize;
        bool whole;
        bool operator==(const Arrival&) const = default;
    };

    std::vector<Arrival> received()
    {
        std::lock_guard lock(m_mutex);
        return m_received;
    }

    std::shared_ptr<dispatch::SerialQueue> senderQueue = *dispatch::SerialQueue::create("test.sender");
    std::shared_ptr<dispatch::SerialQueue> receiverQueue = *dispatch::SerialQueue::create("test.receiver");
    std::shared_ptr<MessageSocket> sender;
    std::shared_ptr<MessageSocket> receiver;

private:
    OwnedFd m_peerFd;
    std::mutex m_mutex;
    std::vector<Arrival> m_received;
};

TEST_F(UnreadPeerTest, ALateReaderGetsAFrameOfTheLargestSizeAndARoutineFrameForEachOtherOpenRequestWhole)
{
    std::vector<Arrival> expected { { firstSerial, maxMessageSize, true } };
    ASSERT_EQ(sender->send(patternFrame(firstSerial, maxMessageSize)), MessageSocket::SendOutcome::queued);
    for (uint64_t serial = firstSerial + 1; serial < firstSerial + maxUnansweredRequests; ++serial) {
        ASSERT_EQ(sender->send(patternFrame(serial, routineMessageSize)), MessageSocket::SendOutcome::queued) << serial - firstSerial;
        expected.push_back({ serial, routineMessageSize, true });
    }
    std::promise<void> written;
    sender->whenWritten([&] { written.set_value(); });
    auto writtenFuture = written.get_future();
    EXPECT_EQ(writtenFuture.wait_for(0s), std::future_status::timeout) << "reported written before the peer read anything";

    startReading();
    EXPECT_EQ(writtenFuture.wait_for(10s), std::future_status::ready);
    ASSERT_TRUE(testing::eventually([&] { return received().size() == expected.size(); })) << received().size() << " arrived";
    EXPECT_EQ(received(), expected);
}

TEST_F(UnreadPeerTest, APeerThatNeverReadsIsCutOffByTheFrameThatWouldTakeTheQueueBeyondItsBound)
{
    ASSERT_EQ(sender->send(patternFrame(firstSerial, maxMessageSize)), MessageSocket::SendOutcome::queued);
    size_t routineQueued = 0;
    for (auto outcome = MessageSocket::SendOutcome::queued; outcome == MessageSocket::SendOutcome::queued;) {
        outcome = sender->send(patternFrame(firstSerial + 1 + routineQueued, routineMessageSize));
        if (outcome == MessageSocket::SendOutcome::queued)
            ++routineQueued;
        ASSERT_LE(routineQueued, maxUnansweredRequests) << "queued beyond the bound";
    }
    // The last of the frames that filled the kernel's buffers is partly queued too: it takes a place.
    EXPECT_GE(routineQueued, maxUnansweredRequests - 1);
    EXPECT_EQ(sender->send(encodeEmptyFrame(FrameKind::reply, 1)), MessageSocket::SendOutcome::failed) << "a broken socket sends on";
    // Work asked of a broken socket never runs: it would have been queued before the fence.
    std::atomic<bool> ran = false;
    sender->whenWritten([&] { ran = true; });
    std::promise<void> fence;
    senderQueue->async([&] { fence.set_value(); });
    fence.get_future().wait();
    EXPECT_FALSE(ran);
}

} // namespace
} // namespace kestrow::ipc
