/*
 * Stores the first 100 messages under a mutex, drops later ones, and hands each reader its own
 * copy.
 */
#include "platform/gpu/VulkanValidationLog.hpp"

namespace kestrow::gpu {

void VulkanValidationLog::record(std::string message)
{
    std::lock_guard lock(m_mutex);
    if (m_errors.size() < maxMessages)
        m_errors.push_back(std::move(message));
}

std::vector<std::string> VulkanValidationLog::errors() const
{
    std::lock_guard lock(m_mutex);
    return m_errors;
}

} // namespace kestrow::gpu
