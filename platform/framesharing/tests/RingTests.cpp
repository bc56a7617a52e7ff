// A ring of frames in one process: what publishers hand out while receivers hold frames, what a
// publish announces, what receivers are given, and what a ring handed over lets a publisher do.

#include "platform/framesharing/FrameClient.hpp"
#include "platform/framesharing/FramePublisher.hpp"
#include "platform/framesharing/FrameRing.hpp"
#include "platform/framesharing/FrameServer.hpp"
#include "platform/framesharing/RingReader.hpp"
#include "platform/framesharing/testing/FrameSharingTest.hpp"
#include "platform/framesharing/testing/RingTestSupport.hpp"
#include "platform/surface/testing/SurfaceTestSupport.hpp"
#include "platform/system/testing/NamedCase.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <deque>
#include <fcntl.h>
#include <functional>
#include <sys/epoll.h>
#include <sys/mman.h>
#include <thread>
#include <unistd.h>

namespace kestrow::framesharing {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing::FrameStamp;
using testing::eventually;
using testing::readStamp;
using testing::slotsGiven;
using testing::stampFrame;

// The timestamp the tests publish frame n with: not the clock, so that a receiver can tell it
// was carried and not made up.
uint64_t timestampOf(uint64_t number)
{
    return 1'000'000 + number * 7;
}

// Publishes stamped frames and checks that each is numbered one above the last.
template<typename Publisher>
class StampingPublisher {
public:
    explicit StampingPublisher(Publisher& publisher, uint64_t next = 1) : m_publisher(publisher), m_next(next) { }

    // The surface the frame went to; none when the publisher gave no surface.
    std::optional<uint32_t> publishNext()
    {
        auto frame = m_publisher.beginFrame();
        if (!frame)
            return std::nullopt;
        uint32_t slot = frame->slot();
        stampFrame(frame->surface()->map().value(), { m_next, timestampOf(m_next) });
        EXPECT_EQ(m_publisher.publish(std::move(*frame), timestampOf(m_next)), m_next);
        ++m_next;
        return slot;
    }
    uint64_t lastNumber() const { return m_next - 1; }

private:
    Publisher& m_publisher;
    uint64_t m_next;
};

// Whether a held frame still holds what was published as it.
bool isWhole(const HeldFrame& held)
{
    return readStamp(held.surface()->map().value()) == FrameStamp { held.number(), held.timestamp() };
}

class RingTest : public testing::FrameSharingTest {
protected:
    static std::shared_ptr<FrameRing> makeRing(uint32_t size = defaultRingSize)
    {
        return FrameRing::create(16, 16, size).value();
    }
    static std::shared_ptr<RingReader> receiverOf(const FrameRing& ring)
    {
        return RingReader::adopt(ring.reopenedForReceiver().value()).value();
    }
    static FramePublisher publisherOf(const FrameRing& ring) { return FramePublisher::forRing(ring); }

    static std::shared_ptr<FrameServer> makeServer()
    {
        auto server = FrameServer::create("ring");
        EXPECT_TRUE(server);
        EXPECT_TRUE((*server)->makeRing(16, 16));
        return *server;
    }

    // A server whose ring another process publishes into: handed over at once, mapped and sealed
    // by that publisher, and then offered to clients, as the service does with a client's output.
    static std::pair<std::shared_ptr<FrameServer>, FramePublisher> makeHandedOverServer()
    {
        auto server = FrameServer::create("handed over");
        EXPECT_TRUE(server);
        EXPECT_TRUE((*server)->surfaceWithWidth(16, 16));
        auto adopted = FramePublisher::adopt(*(*server)->handOver());
        EXPECT_TRUE(adopted);
        for (const auto& slot : adopted->handles().slots)
            EXPECT_TRUE(slot->map());
        EXPECT_TRUE(sealAgainstNewWriters(adopted->handles()));
        (*server)->offerRing();
        return { *server, std::move(*adopted) };
    }
};

struct RingSizeCase : kestrow::testing::NamedCase {
    uint32_t size;
};

class ARingOfEachSize : public RingTest, public ::testing::WithParamInterface<RingSizeCase> { };

TEST_P(ARingOfEachSize, NeverDrawsIntoAHeldFrameWhilePublishingOn)
{
    auto ring = makeRing(GetParam().size);
    auto publisher = publisherOf(*ring);
    StampingPublisher stamping(publisher);
    auto holder = receiverOf(*ring);
    auto reader = receiverOf(*ring);
    ASSERT_TRUE(stamping.publishNext());
    auto held = holder->holdNewest();
    ASSERT_TRUE(held);

    int published = 0;
    for (int attempt = 0; attempt < 500; ++attempt) {
        auto slot = stamping.publishNext();
        if (!slot)
            continue;
        ++published;
        EXPECT_NE(*slot, held->slot()) << "frame " << stamping.lastNumber() << " was drawn into the held frame";
        auto newest = reader->holdNewest();
        ASSERT_TRUE(newest);
        EXPECT_EQ(newest->number(), stamping.lastNumber());
        EXPECT_TRUE(isWhole(*newest)) << newest->number();
    }
    // Two surfaces: the held one and the newest, so one frame and then none. More: never stuck.
    EXPECT_EQ(published, GetParam().size == 2 ? 1 : 500);
    EXPECT_EQ(held->number(), 1u);
    EXPECT_TRUE(isWhole(*held));
}

TEST_P(ARingOfEachSize, GivesNoSurfaceOnlyWhenEveryOneButTheNewestIsHeld)
{
    uint32_t size = GetParam().size;
    auto ring = makeRing(size);
    auto publisher = publisherOf(*ring);
    StampingPublisher stamping(publisher);
    auto reader = receiverOf(*ring);
    std::vector<std::shared_ptr<const HeldFrame>> held;
    for (uint32_t frame = 1; frame <= size; ++frame) {
        ASSERT_TRUE(stamping.publishNext()) << frame;
        held.push_back(reader->holdNewest());
        ASSERT_TRUE(held.back());
        // Every surface not held, never the newest: those not used yet count.
        EXPECT_EQ(slotsGiven(publisher).size(), size - frame) << "after frame " << frame;
    }
    held.pop_back();
    EXPECT_THAT(slotsGiven(publisher), IsEmpty()) << "the newest frame is never drawn into, held or not";
    uint32_t freed = held.front()->slot();
    held.erase(held.begin());
    EXPECT_THAT(slotsGiven(publisher), ElementsAre(freed));
}

INSTANTIATE_TEST_SUITE_P(Sizes, ARingOfEachSize,
    ::testing::Values(RingSizeCase { "two", 2 }, RingSizeCase { "three", 3 }, RingSizeCase { "eight", 8 }),
    kestrow::testing::caseName);

TEST_F(RingTest, AFrameStaysHeldUntilTheLastOfItsHoldsGoes)
{
    auto ring = makeRing();
    auto publisher = publisherOf(*ring);
    StampingPublisher stamping(publisher);
    auto first = receiverOf(*ring);
    auto second = receiverOf(*ring);
    ASSERT_TRUE(stamping.publishNext());
    // A hold of one receiver, two of another and a copy of one of those, let go of from the back.
    std::vector<std::shared_ptr<const HeldFrame>> holds { second->holdNewest(), first->holdNewest(), first->holdNewest() };
    holds.push_back(holds[1]);
    for (const auto& hold : holds)
        ASSERT_TRUE(hold);
    uint32_t slot = holds.front()->slot();
    ASSERT_TRUE(stamping.publishNext()); // so that the held frame is no longer the newest

    while (!holds.empty()) {
        EXPECT_FALSE(slotsGiven(publisher).contains(slot)) << holds.size() << " holds left";
        holds.pop_back();
    }
    EXPECT_TRUE(slotsGiven(publisher).contains(slot));
}

// The locks of one description never conflict, so the publisher's own write lock does not keep two
// frames it has begun apart.
TEST_F(RingTest, FramesBegunSideBySideAreDrawnInSurfacesOfTheirOwn)
{
    auto ring = makeRing(3);
    auto publisher = publisherOf(*ring);
    std::deque<FramePublisher::DrawingFrame> frames;
    std::set<uint32_t> slots;
    while (auto frame = publisher.beginFrame()) {
        ASSERT_TRUE(slots.insert(frame->slot()).second) << "surface " << frame->slot() << " given twice";
        frames.push_back(std::move(*frame));
    }
    EXPECT_EQ(slots.size(), 3u) << "no frame was published yet, so every surface is free";
    uint32_t dropped = frames.front().slot();
    frames.pop_front();
    auto again = publisher.beginFrame();
    ASSERT_TRUE(again);
    EXPECT_EQ(again->slot(), dropped);

    // A server's public calls may come from several threads, each beginning a frame.
    auto server = makeServer();
    auto one = server->beginFrame();
    auto other = server->beginFrame();
    ASSERT_TRUE(one && other);
    EXPECT_NE(one->slot(), other->slot());
}

TEST_F(RingTest, ADroppedFrameGivesItsSurfaceBackUnannounced)
{
    auto ring = makeRing(3);
    auto publisher = publisherOf(*ring);
    StampingPublisher stamping(publisher);
    auto reader = receiverOf(*ring);
    std::vector<uint32_t> slots;
    for (int frame = 1; frame <= 3; ++frame)
        slots.push_back(stamping.publishNext().value());
    // The owner's eventfd counts the wakes (a receiver only has an epoll descriptor on it).
    int ownersWake = ring->handles().wake->get();
    uint64_t wakes = 0;
    ASSERT_EQ(::read(ownersWake, &wakes, sizeof wakes), ssize_t(sizeof wakes));
    EXPECT_EQ(wakes, 3u) << "one wake per frame";

    {
        auto frame = publisher.beginFrame();
        ASSERT_TRUE(frame);
        EXPECT_EQ(frame->slot(), slots[0]) << "the oldest frame's surface goes first";
        stampFrame(frame->surface()->map().value(), { 99, 99 });
    }
    EXPECT_EQ(::read(ownersWake, &wakes, sizeof wakes), -1) << "a dropped frame wakes no one";
    EXPECT_EQ(errno, EAGAIN);
    EXPECT_EQ(reader->newestNumber(), 3u);
    auto newest = reader->holdNewest();
    ASSERT_TRUE(newest);
    EXPECT_EQ(newest->number(), 3u);
    EXPECT_TRUE(isWhole(*newest));
    // Frame 1 is gone for good: its surface is marked as drawn into, so no one finds it again.
    for (uint32_t slot = 0; slot < ring->size(); ++slot)
        EXPECT_NE(ring->control().slots[slot].frameNumber.load(), 1u) << slot;
    newest.reset();

    EXPECT_EQ(stamping.publishNext(), slots[0]) << "the dropped surface is the first to draw into";
    EXPECT_EQ(stamping.lastNumber(), 4u);
}

TEST_F(RingTest, OnePublishWakesEveryReceiverOnceWithoutAnyoneReadingTheCounter)
{
    auto ring = makeRing();
    auto publisher = publisherOf(*ring);
    StampingPublisher stamping(publisher);
    std::vector<std::shared_ptr<RingReader>> readers;
    std::vector<OwnedFd> epolls;
    for (int i = 0; i < 3; ++i) {
        readers.push_back(receiverOf(*ring));
        epolls.emplace_back(::epoll_create1(EPOLL_CLOEXEC));
        epoll_event event { .events = EPOLLIN | EPOLLET, .data = { .u64 = 0 } };
        ASSERT_EQ(::epoll_ctl(epolls.back().get(), EPOLL_CTL_ADD, readers.back()->wakeFd(), &event), 0);
    }
    for (uint64_t frame = 1; frame <= 3; ++frame) {
        ASSERT_TRUE(stamping.publishNext());
        for (size_t i = 0; i < readers.size(); ++i) {
            epoll_event event {};
            EXPECT_EQ(::epoll_wait(epolls[i].get(), &event, 1, 0), 1) << "receiver " << i << ", frame " << frame;
            EXPECT_EQ(::epoll_wait(epolls[i].get(), &event, 1, 0), 0) << "receiver " << i << ", frame " << frame;
            auto held = readers[i]->holdNewest();
            ASSERT_TRUE(held);
            EXPECT_EQ(held->number(), frame);
            EXPECT_EQ(held->timestamp(), timestampOf(frame));
        }
    }
}

// A client reads its ring on its frame-sharing thread and on its owner's at once.
TEST_F(RingTest, AReceiverReadFromSeveralThreadsAtOnceNeverTakesItsRingForOneInDisorder)
{
    auto ring = makeRing();
    auto publisher = publisherOf(*ring);
    auto reader = receiverOf(*ring);
    std::atomic<bool> publishing = true;
    std::vector<std::jthread> readers;
    for (int i = 0; i < 3; ++i) {
        readers.emplace_back([&] {
            while (publishing.load() && !reader->isBroken())
                (void)reader->newestNumber();
        });
    }
    for (int frame = 0; frame < 100'000 && !reader->isBroken(); ++frame) {
        if (auto drawing = publisher.beginFrame())
            publisher.publish(std::move(*drawing));
    }
    publishing = false;
    readers.clear();
    EXPECT_FALSE(reader->isBroken());
}

TEST_F(RingTest, AReceiversDescriptorsAreReadOnly)
{
    auto server = makeServer();
    auto client = FrameClient::create(server->description());
    ASSERT_TRUE(client);
    ASSERT_TRUE(eventually([&] { return (*client)->ringHandles().has_value(); }));
    // As the client got them over its socket.
    auto handles = *(*client)->ringHandles();
    std::vector<int> fds { handles.control->get() };
    for (const auto& slot : handles.slots) {
        fds.push_back(slot->fd());
        EXPECT_FALSE(slot->isWritable());
    }
    for (int fd : fds) {
        EXPECT_EQ(::fcntl(fd, F_GETFL) & O_ACCMODE, O_RDONLY) << fd;
        void* writable = ::mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        EXPECT_EQ(writable, MAP_FAILED) << fd;
        if (writable != MAP_FAILED)
            ::munmap(writable, 4096);
        EXPECT_EQ(::write(fd, "x", 1), -1) << fd;
        // Nor can it take the lock a publisher draws under, and so keep a surface from it for good.
        struct flock lock {};
        lock.l_type = F_WRLCK;
        lock.l_whence = SEEK_SET;
        EXPECT_EQ(::fcntl(fd, F_OFD_SETLK, &lock), -1) << fd;
    }
    EXPECT_FALSE(FramePublisher::adopt(handles)) << "what a receiver has is not enough to publish";

    // A process of the same user can open the same memfd read-write through /proc; the ring is
    // sealed against new writers, so it still cannot write what the others read.
    for (int fd : fds) {
        auto reopened = testing::reopen(fd, O_RDWR);
        if (!reopened.valid())
            continue; // not even that
        void* writable = ::mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, reopened.get(), 0);
        EXPECT_EQ(writable, MAP_FAILED) << fd;
        if (writable != MAP_FAILED)
            ::munmap(writable, 4096);
        EXPECT_EQ(::write(reopened.get(), "x", 1), -1) << fd;
    }
}

// A receiver's wake is an epoll descriptor of its own: whatever it does with it (make it blocking,
// write to it), the publisher's wakes never block, and the other receivers still hear each frame.
// Nor can the process a ring was handed to block the owner's own publishing through its eventfd.
TEST_F(RingTest, NothingAReceiverOrAHandedOverPublisherDoesWithItsWakeBlocksAnotherPublisher)
{
    auto ring = FrameRing::create(16, 16, 3, FrameRing::Sealing::later).value();
    auto handedOver = FramePublisher::adopt(ring->handOverHandles()).value();
    ASSERT_TRUE(ring->sealForReceivers());
    auto owner = publisherOf(*ring);
    auto meddler = receiverOf(*ring);
    auto listener = receiverOf(*ring);
    EXPECT_TRUE(isEpollFd(meddler->wakeFd()));
    ASSERT_EQ(::fcntl(meddler->wakeFd(), F_SETFL, 0), 0);
    uint64_t huge = ~uint64_t(0) - 1;
    EXPECT_EQ(::write(meddler->wakeFd(), &huge, sizeof huge), -1);
    // The handed-over publisher's eventfd, made blocking and full.
    int theirs = handedOver.handles().wake->get();
    ASSERT_EQ(::fcntl(theirs, F_SETFL, 0), 0);
    ASSERT_EQ(::write(theirs, &huge, sizeof huge), ssize_t(sizeof huge));

    std::atomic<int> published = 0;
    std::jthread publishing([&] {
        StampingPublisher stamping(owner);
        for (int i = 0; i < 100; ++i)
            published += stamping.publishNext().has_value();
    });
    EXPECT_TRUE(eventually([&] { return published.load() == 100; })) << "the owner's publishing blocked";
    epoll_event event {};
    EXPECT_EQ(::epoll_wait(listener->wakeFd(), &event, 1, 0), 1) << "the other receiver was woken";
    EXPECT_EQ(listener->newestNumber(), 100u);
}

TEST_F(RingTest, APublisherGivenTheHandedOverRingReachesClientsAndNumbersOn)
{
    auto [server, adopted] = makeHandedOverServer();
    std::atomic<uint64_t> told = 0;
    auto client = FrameClient::create(server->description(), {}, [&](FrameClient& self) { told = self.newestFrameNumber(); });
    ASSERT_TRUE(client);
    StampingPublisher owner(*server);
    ASSERT_TRUE(owner.publishNext());
    ASSERT_TRUE(owner.publishNext());

    StampingPublisher elsewhere(adopted, 3);
    ASSERT_TRUE(elsewhere.publishNext());
    ASSERT_TRUE(eventually([&] { return told.load() == 3; }));
    auto held = (*client)->holdNewestFrame();
    ASSERT_TRUE(held);
    EXPECT_EQ(held->number(), 3u);
    EXPECT_TRUE(isWhole(*held));
    held.reset();

    // And the owner numbers on from there.
    StampingPublisher ownerAgain(*server, 4);
    ASSERT_TRUE(ownerAgain.publishNext());
    EXPECT_TRUE(eventually([&] { return told.load() == 4; }));
}

TEST_F(RingTest, TheReceiverCountFollowsClientsAndDropsToZeroWhenTheRingGoes)
{
    auto [server, handedOver] = makeHandedOverServer();
    auto* adopted = &handedOver;
    EXPECT_EQ(adopted->receiverCount(), 0u);
    auto first = FrameClient::create(server->description());
    auto second = FrameClient::create(server->description());
    ASSERT_TRUE(first && second);
    EXPECT_TRUE(eventually([&] { return adopted->receiverCount() == 2; }));
    (*first)->stop();
    EXPECT_TRUE(eventually([&] { return adopted->receiverCount() == 1; }));

    // A new ring: the old one is published to for no one, the new one for the client.
    ASSERT_TRUE(server->surfaceWithWidth(8, 8));
    EXPECT_EQ(adopted->receiverCount(), 0u);
    auto renewed = FramePublisher::adopt(*server->handOver());
    ASSERT_TRUE(renewed);
    EXPECT_EQ(renewed->receiverCount(), 1u);

    second->reset();
    EXPECT_TRUE(eventually([&] { return renewed->receiverCount() == 0; }));
    auto third = FrameClient::create(server->description());
    ASSERT_TRUE(third);
    EXPECT_TRUE(eventually([&] { return renewed->receiverCount() == 1; }));
    server->stop();
    EXPECT_EQ(renewed->receiverCount(), 0u);
    EXPECT_FALSE(server->handOver());
}

// What a ring's handles may be spoilt with on their way; each case says who must still take them.
struct HandlesCase : kestrow::testing::NamedCase {
    std::function<void(RingHandles& handles, const FrameRing& ring)> spoil;
    bool publisherTakes;
    bool readerTakes;
};

class RingHandlesThat : public RingTest, public ::testing::WithParamInterface<HandlesCase> { };

// A publisher adopts a ring before it is sealed (it maps it first), a receiver only after.
TEST_P(RingHandlesThat, AreTakenOnlyByThoseTheySuit)
{
    auto unsealed = FrameRing::create(16, 16, 3, FrameRing::Sealing::later).value();
    auto handles = unsealed->handles();
    GetParam().spoil(handles, *unsealed);
    EXPECT_EQ(FramePublisher::adopt(handles).has_value(), GetParam().publisherTakes) << "as a publisher's";

    auto sealed = makeRing(3);
    handles = sealed->handles();
    GetParam().spoil(handles, *sealed);
    EXPECT_EQ(RingReader::adopt(handles).has_value(), GetParam().readerTakes) << "as a receiver's";
}

std::shared_ptr<Surface> readOnly(const Surface& surface)
{
    return Surface::adopt(testing::reopen(surface.fd(), O_RDONLY), surface.geometry()).value();
}

std::shared_ptr<const OwnedFd> shared(OwnedFd fd)
{
    return std::make_shared<const OwnedFd>(std::move(fd));
}

INSTANTIATE_TEST_SUITE_P(Cases, RingHandlesThat,
    ::testing::Values(
        // The owner's handles wake through an eventfd, which a receiver never gets.
        HandlesCase { "AreWhole", [](RingHandles&, const FrameRing&) { }, true, false },
        HandlesCase { "AreAReceiversOwn", [](RingHandles& h, const FrameRing& ring) {
            h = ring.isSealedForReceivers() ? ring.reopenedForReceiver().value() : RingHandles {}; }, false, true },
        HandlesCase { "AreAReceiversWithAReadOnlySurface", [](RingHandles& h, const FrameRing& ring) {
            if (!ring.isSealedForReceivers())
                return h.slots[1] = readOnly(*h.slots[1]), void();
            h = ring.reopenedForReceiver().value();
            h.slots[1] = readOnly(*h.slots[1]); }, false, true },
        HandlesCase { "HaveAReadOnlyControlBlock", [](RingHandles& h, const FrameRing&) { h.control = shared(testing::reopen(h.control->get(), O_RDONLY)); }, false, false },
        HandlesCase { "AreAReceiversWithTheOwnersWake", [](RingHandles& h, const FrameRing& ring) {
            auto wake = h.wake;
            if (ring.isSealedForReceivers())
                h = ring.reopenedForReceiver().value();
            h.wake = wake; }, true, false },
        HandlesCase { "AreUnsealed", [](RingHandles& h, const FrameRing&) {
            auto unsealed = FrameRing::create(16, 16, 3, FrameRing::Sealing::later).value();
            h = unsealed->reopenedForReceiver().value_or(unsealed->handles()); }, true, false },
        HandlesCase { "HaveOneSurface", [](RingHandles& h, const FrameRing&) { h.slots.resize(1); }, false, false },
        HandlesCase { "HaveNineSurfaces", [](RingHandles& h, const FrameRing&) {
            while (h.slots.size() < maxRingSize + 1)
                h.slots.push_back(Surface::create(16, 16).value()); }, false, false },
        HandlesCase { "LackASurface", [](RingHandles& h, const FrameRing&) { h.slots[2] = nullptr; }, false, false },
        HandlesCase { "LackTheControlBlock", [](RingHandles& h, const FrameRing&) { h.control = nullptr; }, false, false },
        HandlesCase { "LackTheWake", [](RingHandles& h, const FrameRing&) { h.wake = nullptr; }, false, false },
        HandlesCase { "WakeThroughAPipe", [](RingHandles& h, const FrameRing&) {
            int pipes[2];
            ASSERT_EQ(::pipe2(pipes, O_CLOEXEC), 0);
            OwnedFd writeEnd(pipes[1]);
            h.wake = shared(OwnedFd(pipes[0])); }, false, false },
        HandlesCase { "WakeThroughAMemfd", [](RingHandles& h, const FrameRing&) { h.wake = shared(testing::memfdOfSize(4096)); }, false, false },
        HandlesCase { "MixSizes", [](RingHandles& h, const FrameRing&) { h.slots[2] = Surface::create(16, 17).value(); }, false, false },
        HandlesCase { "MixRowPitches", [](RingHandles& h, const FrameRing&) {
            h.slots[0] = testing::surfaceWithGeometry(testing::bgraGeometry(16, 16, 128)); }, false, false },
        HandlesCase { "AreNotBgra", [](RingHandles& h, const FrameRing&) {
            for (auto& slot : h.slots) {
                auto geometry = slot->geometry();
                geometry.pixelFormat = 0;
                slot = testing::surfaceWithGeometry(geometry);
            } }, false, false },
        HandlesCase { "HaveAnUnsealedControlBlock", [](RingHandles& h, const FrameRing&) { h.control = shared(testing::memfdOfSize(4096, 0)); }, false, false },
        HandlesCase { "HaveATooSmallControlBlock", [](RingHandles& h, const FrameRing&) { h.control = shared(testing::memfdOfSize(64)); }, false, false }),
    kestrow::testing::caseName);

} // namespace
} // namespace kestrow::framesharing
