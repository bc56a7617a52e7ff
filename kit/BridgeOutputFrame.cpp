#include "kit/BridgeOutput.hpp"

#include "platform/gpu/CommandBuffer.hpp"

namespace kestrow {

BridgeOutput::Frame::Frame(ConstructionKey, std::shared_ptr<gpu::Texture> texture, std::weak_ptr<BridgeOutput> output,
    std::shared_ptr<Session> session)
    : m_texture(std::move(texture))
    , m_output(std::move(output))
    , m_session(std::move(session))
{
}

BridgeOutput::Frame::~Frame()
{
    if (!m_submitted)
        finish(false);
}

void BridgeOutput::Frame::publish(const std::shared_ptr<gpu::CommandBuffer>& after)
{
    if (m_submitted)
        return;
    m_submitted = true;
    // The handler holds the frame until the GPU has finished with the surface.
    bool added = after && after->addCompletedHandler([frame = shared_from_this()](gpu::CommandBuffer& buffer) {
        frame->finish(buffer.status() == gpu::CommandBufferStatus::completed);
    });
    // A buffer that was already committed (or none at all) would never report back, and the
    // session would stay busy for good: finish the frame as a failed one instead.
    if (!added)
        finish(false);
}

void BridgeOutput::Frame::finish(bool succeeded)
{
    if (auto session = std::exchange(m_session, nullptr))
        BridgeOutput::finishFrame(m_output, session, succeeded);
}

} // namespace kestrow
