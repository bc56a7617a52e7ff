// What a socket sends on its own loop's thread waits for the end of the loop's turn and then goes
// out in order, every frame with its own descriptors; what another thread sends goes out at once.

#include "platform/dispatch/SerialQueue.hpp"
#include "platform/ipc/MessageSocket.hpp"
#include "platform/system/System.hpp"
#include "platform/system/testing/TestSupport.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <future>
#include <poll.h>
#include <sys/socket.h>

namespace kestrow::ipc {
namespace {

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

} // namespace
} // namespace kestrow::ipc
