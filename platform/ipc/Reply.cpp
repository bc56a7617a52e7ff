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
        release(true);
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
    release(true);
}

void Reply::operator()(Values values)
{
    if (!m_armed)
        return;
    m_armed = false;
    auto connection = m_connection.lock();
    if (!connection)
        return;
    if (m_expectsReply)
        connection->sendReply(m_serial, m_methodIndex, std::move(values));
    connection->releaseAnswerSlot();
}

void Reply::release(bool abandon)
{
    if (!m_armed)
        return;
    m_armed = false;
    auto connection = m_connection.lock();
    if (!connection)
        return;
    if (abandon)
        connection->abandonReply(m_serial, m_expectsReply);
    connection->releaseAnswerSlot();
}

} // namespace kestrow::ipc
