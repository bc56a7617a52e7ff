/*
 * Runs both directions of the gateway on one PipeWire main loop. create() sets up the loop's
 * events, the first connection and then the watcher; run() serves them. Directory reports, a
 * failed export and a reconnect all lead to scanSources(), which compares the watcher's servers
 * with m_exports and adds or drops nodes. Registry events serve the imports, giving them the id of
 * the node they name. When the daemon is lost, connectionLost() empties everything tied to the
 * connection and leaves m_core null, which makes scans do nothing until the timer has reconnected.
 */
#include "Gateway.hpp"

#include <csignal>
#include <cstring>
#include <iostream>
#include <set>

namespace kestrow::pipewire {

namespace {

// Both the delay before the first reconnect attempt and the interval between later ones:
// 250,000,000 ns is 0.25 s.
constexpr timespec quarterSecond { 0, 250'000'000 };

std::string quoted(const std::string& text)
{
    return "\"" + text + "\"";
}

} // namespace

// The callbacks keep gateway.get() as their data, which stays valid when the unique_ptr moves to
// the caller because the object itself stays where it is on the heap. The watcher is made last,
// since its reports signal m_sourcesChanged and that event must exist first. An early return runs
// the destructor on a half-made gateway, hence its check for a null watcher.
std::expected<std::unique_ptr<Gateway>, std::string> Gateway::create(GatewayOptions options)
{
    auto gateway = std::make_unique<Gateway>(ConstructionKey(), std::move(options));
    gateway->m_mainLoop.reset(pw_main_loop_new(nullptr));
    if (!gateway->m_mainLoop)
        return std::unexpected(std::string("cannot make PipeWire's main loop: ") + std::strerror(errno));
    pw_loop* loop = pw_main_loop_get_loop(gateway->m_mainLoop.get());
    // PipeWire delivers these signals as ordinary loop callbacks, not inside a signal handler, so
    // quitting the loop here is allowed; run() then returns and the destructor does the teardown.
    auto quit = [](void* data, int) { pw_main_loop_quit(static_cast<Gateway*>(data)->m_mainLoop.get()); };
    gateway->m_interrupt = LoopSource(loop, pw_loop_add_signal(loop, SIGINT, quit, gateway.get()));
    gateway->m_terminate = LoopSource(loop, pw_loop_add_signal(loop, SIGTERM, quit, gateway.get()));
    gateway->m_sourcesChanged = LoopSource(loop, pw_loop_add_event(loop, [](void* data, uint64_t) {
        static_cast<Gateway*>(data)->scanSources();
    }, gateway.get()));
    gateway->m_reconnectTimer = LoopSource(loop, pw_loop_add_timer(loop, [](void* data, uint64_t) {
        auto* self = static_cast<Gateway*>(data);
        // A failed attempt leaves the timer repeating. Success disarms it with zero times, and
        // then a scan is needed: m_exports was emptied at the loss, and scans during the outage
        // returned early.
        if (self->connect()) {
            self->m_reconnectTimer.arm({}, {});
            std::cout << "PipeWire is back; exporting and importing again." << std::endl;
            self->scanSources();
        }
    }, gateway.get()));
    gateway->m_lost = LoopSource(loop, pw_loop_add_event(loop, [](void* data, uint64_t) {
        static_cast<Gateway*>(data)->connectionLost();
    }, gateway.get()));
    if (!gateway->m_interrupt || !gateway->m_terminate || !gateway->m_sourcesChanged || !gateway->m_reconnectTimer || !gateway->m_lost)
        return std::unexpected(std::string("cannot set up PipeWire's main loop: ") + std::strerror(errno));
    gateway->m_context.reset(pw_context_new(loop, nullptr, 0));
    if (!gateway->m_context)
        return std::unexpected(std::string("cannot make a PipeWire context: ") + std::strerror(errno));
    // Failure here ends create(); only a connection lost later is retried by the timer.
    if (auto connected = gateway->connect(); !connected)
        return std::unexpected(connected.error());
    // Reports run on the frame-sharing queue: they only wake the loop, which reads the servers
    // from the watcher.
    auto watcher = framesharing::SourceWatcher::create([event = gateway->m_sourcesChanged.get(), loop](
                                                           const std::vector<framesharing::Description>&) {
        pw_loop_signal_event(loop, event);
    });
    if (!watcher)
        return std::unexpected("cannot watch the frame-sharing directory: " + watcher.error().message());
    gateway->m_watcher = std::move(*watcher);
    return gateway;
}

Gateway::~Gateway()
{
    // After this no report runs, so none signals the event that goes with the loop.
    if (m_watcher)
        m_watcher->stop();
    // Done in the body, while the loop and the context that the connection depends on still exist.
    disconnect();
}

void Gateway::run()
{
    pw_main_loop_run(m_mainLoop.get());
}

std::expected<void, std::string> Gateway::connect()
{
    m_core.reset(pw_context_connect(m_context.get(), nullptr, 0));
    if (!m_core)
        return std::unexpected(std::string("cannot connect to PipeWire: ") + std::strerror(errno));
    // Static because PipeWire keeps a pointer to the table for as long as the listener is
    // attached.
    static const pw_core_events coreEvents = [] {
        pw_core_events events {};
        events.version = PW_VERSION_CORE_EVENTS;
        events.error = onCoreError;
        return events;
    }();
    pw_core_add_listener(m_core.get(), m_coreListener.get(), &coreEvents, this);

    m_registry.reset(reinterpret_cast<pw_proxy*>(pw_core_get_registry(m_core.get(), PW_VERSION_REGISTRY, 0)));
    if (!m_registry)
        return std::unexpected(std::string("cannot list PipeWire's objects: ") + std::strerror(errno));
    static const pw_registry_events registryEvents = [] {
        pw_registry_events events {};
        events.version = PW_VERSION_REGISTRY_EVENTS;
        events.global = onGlobal;
        events.global_remove = onGlobalRemove;
        return events;
    }();
    pw_registry_add_listener(reinterpret_cast<pw_registry*>(m_registry.get()), m_registryListener.get(), &registryEvents, this);

    // The registry's announcements arrive only when the loop next dispatches, so imports made
    // here, after the listener was added, still hear of nodes that already exist. One import that
    // fails is reported and skipped; the connection stands without it.
    for (const auto& target : m_options.imports) {
        auto node = ImportedNode::create(m_core.get(), target);
        if (!node) {
            std::cout << "Cannot import PipeWire node " << quoted(target) << ": " << node.error().message() << std::endl;
            continue;
        }
        std::cout << "Importing PipeWire node " << quoted(target) << " once it is there." << std::endl;
        m_imports.push_back(std::move(*node));
    }
    return {};
}

// Order matters: streams and links live on the core, so exports and imports go first, then each
// listener before the proxy it listens to, and the core last. It also works on a connection that
// was only partly made.
void Gateway::disconnect()
{
    m_exports.clear();
    m_imports.clear();
    m_registryListener.remove();
    m_registry.reset();
    m_coreListener.remove();
    m_core.reset();
}

void Gateway::connectionLost()
{
    // The loss may be signalled again after it was handled; a null core means the teardown is done
    // and the timer armed.
    if (!m_core)
        return;
    for (const auto& [uuid, source] : m_exports)
        std::cout << "Stopped exporting " << quoted(source->nodeName()) << "." << std::endl;
    disconnect();
    std::cout << "PipeWire went away; waiting for it to come back." << std::endl;
    m_reconnectTimer.arm(quarterSecond, quarterSecond);
}

// Runs in three steps: collect the imports' own servers, export selected servers that have no node
// yet, then drop nodes whose server is no longer selected or listed, or that have become invalid.
void Gateway::scanSources()
{
    if (!m_core)
        return;
    auto servers = m_watcher->servers();
    std::set<std::string> ownServers;
    for (const auto& node : m_imports)
        if (auto uuid = node->serverUuid())
            ownServers.insert(*uuid);

    std::set<std::string> listed;
    for (const auto& description : servers) {
        auto uuid = framesharing::stringEntry(description, framesharing::uuidKey).value_or("");
        auto name = framesharing::stringEntry(description, framesharing::serverNameKey).value_or("");
        if (ownServers.contains(uuid) || !m_options.shouldExport(name, uuid))
            continue;
        listed.insert(uuid);
        // A failed node is still in the map here, so this scan only removes it below; a
        // replacement is made by a later scan.
        if (m_exports.contains(uuid))
            continue;
        auto role = m_options.isCamera(name, uuid) ? ExportedSource::Role::camera : ExportedSource::Role::source;
        auto source = ExportedSource::create(m_core.get(), pw_main_loop_get_loop(m_mainLoop.get()), description, role,
            [this] { m_sourcesChanged.signal(); });
        if (!source)
            continue; // gone already: the watcher reports it
        std::cout << "Exporting " << quoted(name) << " (" << uuid << ") as PipeWire node " << quoted((*source)->nodeName())
                  << (role == ExportedSource::Role::camera ? ", a camera" : "") << "." << std::endl;
        m_exports.emplace(uuid, std::move(*source));
    }
    std::erase_if(m_exports, [&](const auto& entry) {
        if (listed.contains(entry.first) && entry.second->isValid())
            return false;
        std::cout << "Stopped exporting " << quoted(entry.second->nodeName()) << "." << std::endl;
        return true;
    });
}

// A target is compared as text with both the name and the serial, so "57" matches a node named 57
// or one whose object.serial is 57. An import that already has a node is passed over: the first
// match keeps it until removed. The loop goes on after a match, as several imports may name the
// same node, one by name and another by serial.
void Gateway::nodeAppeared(uint32_t id, const spa_dict* properties)
{
    const char* name = spa_dict_lookup(properties, PW_KEY_NODE_NAME);
    const char* serial = spa_dict_lookup(properties, PW_KEY_OBJECT_SERIAL);
    for (const auto& node : m_imports) {
        if (node->targetNode() || (!(name && node->target() == name) && !(serial && node->target() == serial)))
            continue;
        node->setTargetNode(id);
        std::cout << "Linked PipeWire node " << quoted(node->target()) << " (id " << id << ") for import." << std::endl;
    }
}

// Called for every kind of removed object, since a removal carries only an id. Imports without a
// target hold an empty optional, which equals no id, so they are skipped too.
void Gateway::nodeRemoved(uint32_t id)
{
    for (const auto& node : m_imports) {
        if (node->targetNode() != id)
            continue;
        node->setTargetNode(std::nullopt);
        std::cout << "PipeWire node " << quoted(node->target()) << " went away." << std::endl;
    }
}

void Gateway::onCoreError(void* data, uint32_t id, int, int result, const char*)
{
    // The core's own broken pipe is the daemon's departure; errors of single objects (a link
    // refused, a stream's format) are for those objects.
    if (id == PW_ID_CORE && result == -EPIPE)
        static_cast<Gateway*>(data)->m_lost.signal();
}

void Gateway::onGlobal(void* data, uint32_t id, uint32_t, const char* type, uint32_t, const spa_dict* properties)
{
    if (properties && std::strcmp(type, PW_TYPE_INTERFACE_Node) == 0)
        static_cast<Gateway*>(data)->nodeAppeared(id, properties);
}

void Gateway::onGlobalRemove(void* data, uint32_t id)
{
    static_cast<Gateway*>(data)->nodeRemoved(id);
}

} // namespace kestrow::pipewire
