#pragma once

#include "platform/system/Export.hpp"

// One frame-sharing server as the service lists it: its UUID text (the source's identity), the
// publishing application's name and the server's name. A plain value compared field by field,
// exactly (no case folding or normalisation). The list's wire form is in BridgeSourceList.hpp.

#include <string>

namespace kestrow {

struct KESTROW_EXPORT BridgeSource {
    std::string uuid;
    std::string applicationName;
    std::string serverName;

    bool operator==(const BridgeSource&) const = default;
};

} // namespace kestrow
