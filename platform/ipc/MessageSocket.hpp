#pragma once

// One end of a connection's stream socket: frames out, frames in, the peer's credentials.
//
// Sending (send) may happen on any thread; it writes straight to the socket when nothing is queued,
// so a request or reply costs no thread hop. Sent by the thread serving the socket's loop (a
// service answering on its main thread), a frame without descriptors waits instead for the end of
// the loop's turn, where everything the turn sent goes out in one call: a service answering many
// requests read in one turn then pays one write for them, not one each, and a lone request's reply
// leaves as soon as the turn that read it ends. What the socket does not take at once is queued, in
// order, with its descriptors, and written by flush() when the event loop reports the socket
// writable. Consecutive frames go out in one call whenever only the first carries descriptors. A
// frame that would take the queue beyond maxQueuedOutgoingBytes breaks the socket (send fails)
// instead of growing it: room for one frame of the largest size and routine ones behind it, which
// a peer that reads, however slowly, never needs more than (Limits.hpp). A sender that may have
// several large frames for the peer sends the next once the last has left (whenWritten). While
// corked, only frames sent with Cork::bypass go out; the rest wait for uncork() (a connection with
// a code-signing requirement says nothing to its peer until the peer has passed).
//
// Receiving (receive, processBuffered, and everything else below) happens on the owner's queue
// only. Bytes are read into a buffer that is released whenever the socket runs dry, so an
// idle connection holds no buffer; a chunk-sized one is kept for the thread's next read instead of
// going back to the allocator. Received descriptors (MSG_CMSG_CLOEXEC) are queued and handed
// to the frame that declares them; any the peer sends beyond that, a truncated control message or
// a malformed header, fails the read. A frame whose header declares a body larger than the current
// body limit (setBodyLimit; maxMessageSize at first) fails before any of its body is read, so a
// peer that is yet to be checked cannot make this side hold more than the frame it must send.
//
// Credentials: every read carries the kernel's credentials of the bytes' writer (SO_PASSCRED stays
// on; the kernel never joins the bytes of two writers in one read). The first read's, with the
// pidfd that came with them (SO_PASSPIDFD, then turned off), are kept for the owner
// (takePeerCredentials). Every read must then name the same process and user as the expected
// credentials (expectCredentials, or else the first read's); a read whose writer is another
// process, or whose credentials were forged in a namespace of the peer's making, fails. Once the
// owner gives it the checked peer's program watch (expectProgram), a read also fails when the
// peer no longer runs the program it was checked with: the bytes may be another program's. The
// watch is asked after the read, so whatever a read returned was written before it answered.

#include "platform/dispatch/SerialQueue.hpp"
#include "platform/ipc/Limits.hpp"
#include "platform/ipc/MessageCodec.hpp"
#include "platform/ipc/PeerProcess.hpp"
#include "platform/memory/RoomKeepingQueue.hpp"

#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <sys/uio.h>

namespace kestrow::ipc {

class MessageSocket : public std::enable_shared_from_this<MessageSocket> {
    struct ConstructionKey { };

public:
    struct ReceivedFrame {
        FrameHeader header;
        std::span<const std::byte> body;
        std::vector<OwnedFd> fds;
    };
    enum class Cork {
        respect,
        bypass,
    };
    enum class SendOutcome {
        sent,
        queued,
        failed, // broken: the connection must end
    };
    enum class ReadOutcome {
        idle,    // nothing more to read now
        stopped, // onFrame asked to stop; unprocessed bytes stay buffered
        closed,  // the peer hung up
        failed,  // a read error or malformed input: the connection must end
    };
    using FrameHandler = std::function<bool(ReceivedFrame&)>;

    // Sets SO_PASSCRED and SO_PASSPIDFD on fd, so that the kernel stamps this side's first frames
    // with its credentials and tells this side the peer's.
    static std::expected<std::shared_ptr<MessageSocket>, Error> create(OwnedFd fd, dispatch::SerialQueue& queue);

    // Sets those options on fd. On a listening socket the kernel copies them to each connection as
    // it is accepted; without that, bytes a peer writes between the accept and create() would come
    // without credentials, and a well-behaved peer would be taken for another process.
    static std::expected<void, Error> passCredentials(int fd);

    MessageSocket(ConstructionKey, OwnedFd fd, dispatch::SerialQueue& queue);
    ~MessageSocket();
    MessageSocket(const MessageSocket&) = delete;
    MessageSocket& operator=(const MessageSocket&) = delete;

    int fd() const { return m_fd.get(); }

    // Watches the socket on the queue; handler gets the epoll events.
    std::expected<void, Error> attach(dispatch::EventLoop::FdHandler handler);
    // Unregisters and shuts the socket down: later sends fail, the peer sees the end.
    void detach();

    SendOutcome send(EncodedFrame frame, Cork cork = Cork::respect);
    // Any thread. Runs then on the queue once every frame sent so far has been handed to the
    // kernel (soon, when none waits); never once the socket is broken or detached.
    void whenWritten(dispatch::Work then);
    void cork();
    void uncork();

    // Queue only.
    bool flush();
    ReadOutcome receive(const FrameHandler& onFrame);
    ReadOutcome processBuffered(const FrameHandler& onFrame);
    void setReading(bool reading);
    bool isReading() const { return m_reading; }
    std::optional<PeerProcess> takePeerCredentials();
    // Before the first read: the writer every read must name (the connection's bound peer).
    void expectCredentials(pid_t pid, uid_t uid);
    void setBodyLimit(size_t bytes) { m_bodyLimit = bytes; }
    // From now on, every read must find the peer running the program it was checked with.
    void expectProgram(OwnedFd programWatch) { m_programWatch = std::move(programWatch); }
    // Whether the last failed read failed because the peer had executed another program.
    bool peerLeftItsProgram() const { return m_peerLeftItsProgram; }

private:
    struct Outgoing {
        EncodedFrame frame;
        size_t offset;
        Cork cork;
    };
    // Work due once the bytes that have left the queue reach a count.
    struct WrittenMark {
        uint64_t leftBytes;
        dispatch::Work then;
    };

    // Writes the iovecs in one call, with descriptors' frame's descriptors when given.
    ssize_t sendSome(std::span<const iovec> pieces, const EncodedFrame* descriptors);
    // The front frame and those behind it that carry no descriptors, in one call.
    ssize_t sendQueuedLocked();
    bool gatherUntilTurnEndLocked();
    void flushGathered();
    bool mayWriteLocked() const;
    void updateInterestLocked();
    // Reads once; false with outcome set when nothing was read. drained tells whether the read
    // took less than it had room for, so the socket holds nothing more right now.
    bool readOnce(ReadOutcome& outcome, bool& drained);
    void reserveInput(size_t room);
    void releaseInputIfEmpty();

    OwnedFd m_fd;
    dispatch::SerialQueue& m_queue;

    std::mutex m_sendMutex; // guards the members up to m_reading
    RoomKeepingQueue<Outgoing> m_outgoing;
    size_t m_queuedBytes = 0;
    uint64_t m_leftBytes = 0; // of all that was ever queued, what has been written since
    std::deque<WrittenMark> m_writtenMarks; // in the order of their counts
    bool m_corked = false;
    bool m_broken = false;
    bool m_flushAtTurnEnd = false; // a flush is due at the end of the loop's turn
    uint32_t m_interest = 0; // the events last asked of the loop
    bool m_attached = false;
    bool m_reading = true;

    // Queue only.
    std::unique_ptr<std::byte[]> m_in; // not zero-filled: every byte used was read first
    size_t m_inCapacity = 0;
    size_t m_inBegin = 0;
    size_t m_inEnd = 0;
    std::deque<OwnedFd> m_receivedFds;
    std::optional<PeerProcess> m_peer;
    std::optional<std::pair<pid_t, uid_t>> m_expectedWriter;
    size_t m_bodyLimit = maxMessageSize;
    bool m_sawData = false;
    OwnedFd m_programWatch;
    bool m_peerLeftItsProgram = false;
};

} // namespace kestrow::ipc
