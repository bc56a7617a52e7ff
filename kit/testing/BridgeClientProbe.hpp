#pragma once

// Reads a BridgeClient's private state for the kit's tests: what no public operation shows (the
// epoch, whether a connection object exists, an input's request state). Each call takes the
// client's lock for a moment, so it may be used from any thread while the client runs, but never
// from inside canConnect.

#include "kit/BridgeClient.hpp"

namespace kestrow {

class BridgeClientProbe {
public:
    static Uuid epoch(BridgeClient& client)
    {
        std::lock_guard lock(client.m_mutex);
        return client.m_epoch;
    }

    static bool hasConnection(BridgeClient& client)
    {
        std::lock_guard lock(client.m_mutex);
        return client.m_connection != nullptr;
    }

    static bool hasInput(BridgeClient& client, const std::string& uuid)
    {
        std::lock_guard lock(client.m_mutex);
        return client.m_inputs.contains(uuid);
    }

    // Whether an inputSurface request for the source is outstanding; false when there is no input.
    static bool isPending(BridgeClient& client, const std::string& uuid)
    {
        std::lock_guard lock(client.m_mutex);
        auto it = client.m_inputs.find(uuid);
        return it != client.m_inputs.end() && it->second->pending;
    }
};

} // namespace kestrow
