#include "kit/BridgeProtocol.hpp"

#include "platform/surface/Surface.hpp"

namespace kestrow::BridgeProtocol {

bool isValidInputSurface(const Surface& surface)
{
    return validDimensions(surface.width(), surface.height())
        && (surface.pixelFormat() == Surface::pixelFormatBGRA || surface.pixelFormat() == 0)
        && surface.bytesPerElement() == 4 && surface.planeCount() == 0
        && uint64_t(surface.bytesPerRow()) >= uint64_t(surface.width()) * 4;
}

ipc::Interface interface()
{
    using ipc::ValueType;
    using Types = std::vector<ValueType>;
    ipc::Interface description({
        { "sources:", Types {}, Types { ValueType::data } },
        { "inputSurface:reply:", Types { ValueType::string }, Types { ValueType::surface } },
        { "stopInput:", Types { ValueType::string }, std::nullopt },
        { "openOutput:width:height:reply:", Types { ValueType::string, ValueType::integer, ValueType::integer },
            Types { ValueType::string, ValueType::surface, ValueType::boolean } },
        { "publishOutput:reply:", Types { ValueType::string }, Types { ValueType::boolean } },
        { "outputHasClients:reply:", Types { ValueType::string }, Types { ValueType::boolean } },
        { "closeOutput:", Types { ValueType::string }, std::nullopt },
        // The reply carries nothing: an acknowledgement.
        { "requireBridgeBuild:reply:", Types { ValueType::integer }, Types {} },
    });
    description.setClasses({ ipc::ValueClass::surface }, "inputSurface:reply:", 0, ipc::OfReply::yes);
    description.setClasses({ ipc::ValueClass::surface }, "openOutput:width:height:reply:", 1, ipc::OfReply::yes);
    return description;
}

} // namespace kestrow::BridgeProtocol
