/*
 * Answers the messages of a small test protocol and keeps the state that the answers depend on.
 * The interface table gives each method's argument and reply types; a message then arrives by its
 * index, is counted, and is answered either at once or on the answer queue. Notes, held replies
 * and the last surface sit behind one mutex, because answers and the test's own calls may come
 * from different threads.
 */
#include "tests/ipc/TestService.hpp"

#include "platform/surface/TestPattern.hpp"

#include <unistd.h>

namespace kestrow::ipctest {

using ipc::ValueType;

ipc::Interface testInterface(Rogue rogue)
{
    using V = std::vector<ValueType>;
    // Rows stand in the order of the Method enum, since answer() switches on the row's index:
    // "hold:" is row 6 and hold is 6. A new method needs the same place in both.
    ipc::Interface interface({
        { "echo:reply:", V { ValueType::string }, V { ValueType::string } },
        { "note:", V { ValueType::integer }, std::nullopt },
        { "notes:", V {}, V { ValueType::integer } },
        { "makeSurface:height:reply:", V { ValueType::integer, ValueType::integer }, V { ValueType::surface } },
        { "surfaceSum:", V {}, V { ValueType::integer } },
        { "surfaceID:", V {}, V { ValueType::integer } },
        { "hold:", V {}, V { ValueType::boolean } },
        { "drop:", V {}, V { ValueType::boolean } },
        { "strayedSurface:", V {}, V { ValueType::surface } },
        { "processID:", V {}, V { ValueType::integer } },
        { "handBack:", V { ValueType::descriptor }, V { ValueType::descriptor, ValueType::surface } },
    });
    interface.setClasses({ ipc::ValueClass::surface }, "makeSurface:height:reply:", 0, ipc::OfReply::yes);
    interface.setClasses({ ipc::ValueClass::surface }, "handBack:", 1, ipc::OfReply::yes);
    // The row above exists for both kinds, so the indexes agree; only the admitted class differs.
    if (rogue == Rogue::yes)
        interface.setClasses({ ipc::ValueClass::surface }, "strayedSurface:", 0, ipc::OfReply::yes);
    return interface;
}

int64_t byteSum(std::span<const std::byte> pixels)
{
    int64_t sum = 0;
    for (auto b : pixels)
        sum += static_cast<uint8_t>(b);
    return sum;
}

void TestService::invoke(size_t methodIndex, ipc::Values arguments, ipc::Reply reply)
{
    // Counted before the hop to the queue, so invocations() may run ahead of the answers.
    m_invocations.fetch_add(1);
    if (!m_answerQueue) {
        answer(methodIndex, std::move(arguments), std::move(reply));
        return;
    }
    // Hand over the Reply too: the message keeps its place in the connection's bound until then.
    m_answerQueue->async([self = shared_from_this(), methodIndex, arguments = std::move(arguments), reply = std::move(reply)]() mutable {
        self->answer(methodIndex, std::move(arguments), std::move(reply));
    });
}

void TestService::answer(size_t methodIndex, ipc::Values arguments, ipc::Reply reply)
{
    std::lock_guard lock(m_mutex);
    switch (methodIndex) {
    case echo:
        reply(std::move(arguments));
        break;
    case note: {
        auto value = std::get<int64_t>(arguments[0]);
        // Each note must carry the number of notes before it: 0, 1, 2 is in order, while 0, 2 sets
        // the flag, which is not cleared again.
        if (value != m_notes)
            m_outOfOrder = true;
        ++m_notes;
        break;
    }
    case notes:
        reply.send(m_outOfOrder ? int64_t(-1) : m_notes);
        break;
    case makeSurface: {
        auto surface = Surface::create(static_cast<uint32_t>(std::get<int64_t>(arguments[0])),
            static_cast<uint32_t>(std::get<int64_t>(arguments[1])));
        if (surface) {
            // A surface it cannot draw into goes out blank, which the test that reads it sees.
            (void)TestPattern::draw(**surface, 7);
            m_lastSurface = *surface;
        }
        reply.send(surface ? *surface : std::shared_ptr<Surface>());
        break;
    }
    case surfaceSum: {
        // Stays -1 without a surface or a mapping; a sum of unsigned bytes cannot be negative, so
        // the two don't mix.
        int64_t sum = -1;
        if (m_lastSurface) {
            if (auto pixels = m_lastSurface->map())
                sum = byteSum(*pixels);
        }
        reply.send(sum);
        break;
    }
    case surfaceID:
        reply.send(m_lastSurface ? static_cast<int64_t>(m_lastSurface->surfaceID()) : int64_t(-1));
        break;
    case hold:
        m_held.push_back(std::move(reply));
        break;
    case drop:
        break;
    case strayedSurface: {
        auto surface = Surface::create(8, 8);
        reply.send(surface ? *surface : std::shared_ptr<Surface>());
        break;
    }
    case processID:
        reply.send(static_cast<int64_t>(::getpid()));
        break;
    case handBack: {
        // The surface's descriptor goes before the handed one in the frame, though it comes after.
        auto surface = Surface::create(8, 8);
        reply.send(std::get<ipc::Descriptor>(std::move(arguments[0])), surface ? *surface : std::shared_ptr<Surface>());
        break;
    }
    }
}

size_t TestService::heldReplies()
{
    std::lock_guard lock(m_mutex);
    return m_held.size();
}

void TestService::releaseHeldReplies()
{
    std::vector<ipc::Reply> held;
    {
        std::lock_guard lock(m_mutex);
        // Swapped out so that sending happens without the mutex, which answer() takes too. Replies
        // held from here on wait for the next release.
        held.swap(m_held);
    }
    for (auto& reply : held)
        reply.send(true);
}

} // namespace kestrow::ipctest
