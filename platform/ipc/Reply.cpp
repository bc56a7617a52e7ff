/*
 * Turns the end of a Reply's life into calls on its connection. Calling a Reply, destroying it and
 * assigning over it all go through finish, which acts only while m_armed is set and clears it
 * first. A move hands that flag over, so at most one object answers for a message.
 */
#include "platform/ipc/Reply.hpp"

#include "platform/ipc/Connection.hpp"

namespace kestrow::ipc {

Reply::Reply(std::weak_ptr<Connection> connection, uint64_t serial, size_t methodIndex, bool expectsReply)
    : m_connection(std::move(connection))
    , m_serial(serial)
    , m_methodIndex(methodIndex)
    , m_expectsReply(expectsReply)
    , m_armed(true)
{
}

Reply::Reply(Reply&& other) noexcept
    : m_connection(std::move(other.m_connection))
    , m_serial(other.m_serial)
    , m_methodIndex(other.m_methodIndex)
    , m_expectsReply(other.m_expectsReply)
    , m_armed(std::exchange(other.m_armed, false))
{
}

Reply& Reply::operator=(Reply&& other) noexcept
{
    if (this != &other) {
        // The message still held here is given up before its serial is overwritten, or its answer
        // slot would stay taken.
        finish(nullptr);
        m_connection = std::move(other.m_connection);
        m_serial = other.m_serial;
        m_methodIndex = other.m_methodIndex;
        m_expectsReply = other.m_expectsReply;
        m_armed = std::exchange(other.m_armed, false);
    }
    return *this;
}

Reply::~Reply()
{
    finish(nullptr);
}

void Reply::operator()(Values values)
{
    finish(&values);
}

void Reply::finish(Values* values)
{
    if (!m_armed)
        return;
    m_armed = false;
    auto connection = m_connection.lock();
    if (!connection)
        return;
    // No values: dropped unsent, so the peer learns that no answer will come.
    if (values && m_expectsReply)
        connection->sendReply(m_serial, m_methodIndex, std::move(*values), {});
    else if (!values)
        connection->abandonReply(m_serial, m_expectsReply, {});
    // Also reached when a one-way Reply is called: neither branch above runs then, yet its slot
    // must go back.
    connection->releaseAnswerSlot({});
}

} // namespace kestrow::ipc
