#pragma once

// The gateway between frame sharing and PipeWire: one connection to the PipeWire daemon, an
// ExportedSource per frame-sharing source that the options select, an ImportedNode per node
// that the user named.
//
// Sources are followed through a SourceWatcher, which reports the frame-sharing directory's
// servers whenever they change: a new one is exported, one that went away (stopped or dead)
// takes its node with it. The gateway's own imports are never exported back. A node that failed
// is dropped, and made again at the directory's next change. When the daemon goes away, every
// node and import is dropped and the gateway tries to connect again four times a second; once it
// is back, everything is made afresh from the servers last reported.
//
// Everything runs on the thread that calls run(), which serves PipeWire's main loop; only the
// frame clients' hooks and the watcher's reports run elsewhere (on the frame-sharing queue), and
// they only wake the loop, which then asks the client or the watcher (SourceWatcher::servers())
// what changed. run() returns at SIGINT or SIGTERM.
// The gateway tells its user what it does on standard output, one line per change.

#include "ExportedSource.hpp"
#include "GatewayOptions.hpp"
#include "ImportedNode.hpp"
#include "PipeWireHandles.hpp"

#include "platform/framesharing/SourceWatcher.hpp"

#include <expected>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace kestrow::pipewire {

class Gateway {
    struct ConstructionKey { };

public:
    // Fails with a message for the user when PipeWire cannot be reached at all.
    static std::expected<std::unique_ptr<Gateway>, std::string> create(GatewayOptions options);
    Gateway(ConstructionKey, GatewayOptions options) : m_options(std::move(options)) { }
    ~Gateway();
    Gateway(const Gateway&) = delete;
    Gateway& operator=(const Gateway&) = delete;

    void run();

private:
    std::expected<void, std::string> connect();
    void disconnect();
    void connectionLost();
    void scanSources();
    void nodeAppeared(uint32_t id, const spa_dict* properties);
    void nodeRemoved(uint32_t id);

    static void onCoreError(void* data, uint32_t id, int seq, int result, const char* message);
    static void onGlobal(void* data, uint32_t id, uint32_t permissions, const char* type, uint32_t version, const spa_dict* properties);
    static void onGlobalRemove(void* data, uint32_t id);

    GatewayOptions m_options;

    // Declared in the order of making; destroyed the other way round (see PipeWireHandles.hpp).
    MainLoopHandle m_mainLoop;
    LoopSource m_interrupt;
    LoopSource m_terminate;
    LoopSource m_sourcesChanged;
    LoopSource m_reconnectTimer;
    LoopSource m_lost;
    ContextHandle m_context;
    CoreHandle m_core;
    ListenerHook m_coreListener;
    ProxyHandle m_registry;
    ListenerHook m_registryListener;
    std::vector<std::unique_ptr<ImportedNode>> m_imports;
    std::map<std::string, std::unique_ptr<ExportedSource>> m_exports;
    // Stopped first, in the destructor: its reports signal m_sourcesChanged.
    std::shared_ptr<framesharing::SourceWatcher> m_watcher;
};

} // namespace kestrow::pipewire
