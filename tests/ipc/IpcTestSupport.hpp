#pragma once

// What the connection tests share: a private runtime directory per test, an in-process service for
// the test protocol (its connections on threads of their own or on one shared loop), client
// connections whose handlers report to a Recorder, and a teardown that waits for every connection
// to end before checking for leaked descriptors.

#include "platform/dispatch/QueueThread.hpp"
#include "platform/ipc/Connection.hpp"
#include "platform/ipc/Listener.hpp"
#include "platform/system/testing/TestSupport.hpp"
#include "tests/ipc/TestService.hpp"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <future>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

namespace kestrow::ipctest {

using namespace std::chrono_literals;

// Events reported from handlers on other threads, and waiting for them without sleeping blindly.
class Recorder {
public:
    void add(std::string event)
    {
        {
            std::lock_guard lock(m_mutex);
            m_events.push_back(std::move(event));
        }
        m_changed.notify_all();
    }
    std::vector<std::string> events()
    {
        std::lock_guard lock(m_mutex);
        return m_events;
    }
    size_t count(const std::string& event)
    {
        std::lock_guard lock(m_mutex);
        return static_cast<size_t>(std::count(m_events.begin(), m_events.end(), event));
    }
    bool waitForCount(const std::string& event, size_t atLeast, std::chrono::milliseconds timeout = 10s)
    {
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(lock, timeout,
            [&] { return static_cast<size_t>(std::count(m_events.begin(), m_events.end(), event)) >= atLeast; });
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<std::string> m_events;
};

using kestrow::testing::eventually;

// Accepts every connection with a TestService that answers inline; keeps both for inspection.
class TestDelegate final : public ipc::ListenerDelegate {
public:
    bool shouldAcceptNewConnection(std::shared_ptr<ipc::Connection> connection) override
    {
        auto service = std::make_shared<TestService>();
        connection->setExportedInterface(testInterface());
        connection->setExportedObject(service);
        if (requirement)
            connection->setCodeSigningRequirement(*requirement);
        connection->setInvalidationHandler([this] { recorder.add("service invalidated"); });
        {
            // Recorded before resume: the connection's handlers may run as soon as it resumes.
            std::lock_guard lock(mutex);
            connections.push_back(connection);
            services.push_back(service);
        }
        recorder.add("accepted");
        connection->resume();
        return true;
    }
    std::shared_ptr<TestService> service(size_t index)
    {
        std::lock_guard lock(mutex);
        return index < services.size() ? services[index] : nullptr;
    }
    size_t liveConnections()
    {
        std::lock_guard lock(mutex);
        return static_cast<size_t>(std::count_if(connections.begin(), connections.end(), [](auto& weak) { return !weak.expired(); }));
    }
    void invalidateAll()
    {
        std::lock_guard lock(mutex);
        for (auto& weak : connections) {
            if (auto connection = weak.lock())
                connection->invalidate();
        }
    }

    std::optional<std::string> requirement;
    Recorder recorder;
    std::mutex mutex;
    std::vector<std::weak_ptr<ipc::Connection>> connections;
    std::vector<std::shared_ptr<TestService>> services;
};

// Where the service's connections run: each on a thread of its own, or all of them and the
// listener on one loop that a single thread serves (as the service does with its main loop).
enum class ServiceLoop {
    threadPerConnection,
    shared,
};

inline auto bothServiceLoops()
{
    return ::testing::Values(ServiceLoop::threadPerConnection, ServiceLoop::shared);
}

inline void PrintTo(ServiceLoop loop, std::ostream* out)
{
    *out << (loop == ServiceLoop::shared ? "SharedLoop" : "ThreadPerConnection");
}

inline std::string serviceLoopName(const ::testing::TestParamInfo<ServiceLoop>& info)
{
    return ::testing::PrintToString(info.param);
}

class IpcTest : public kestrow::testing::FdLeakCheckedTest {
protected:
    static constexpr const char* serviceName = "org.kestrow.test-v1";

    void SetUp() override
    {
        ::setenv("XDG_RUNTIME_DIR", m_runtime.path().c_str(), 1);
        FdLeakCheckedTest::SetUp();
    }

    void TearDown() override
    {
        for (auto& connection : m_clients)
            connection->invalidate();
        m_clients.clear();
        if (m_listener)
            m_listener->invalidate();
        m_listener.reset();
        m_delegate->invalidateAll();
        EXPECT_TRUE(eventually([] { return dispatch::liveQueueThreads() == 0; })) << "connection threads still running";
        if (m_serviceLoop) {
            // The service's connections end on the shared loop: serve it until they have.
            EXPECT_TRUE(eventually([&] { return m_delegate->liveConnections() == 0; })) << "service connections still open";
            m_serviceLoop->close();
            m_serviceThread.join();
            m_serviceLoop.reset();
        }
        m_delegate->services.clear();
        FdLeakCheckedTest::TearDown();
    }

    void startService(ServiceLoop where = ServiceLoop::threadPerConnection)
    {
        if (where == ServiceLoop::shared) {
            auto loop = dispatch::EventLoop::create();
            ASSERT_TRUE(loop);
            m_serviceLoop = *loop;
            m_serviceThread = std::thread([loop = m_serviceLoop] { loop->run(); });
        }
        auto listener = ipc::Listener::create(serviceName, m_serviceLoop);
        ASSERT_TRUE(listener) << listener.error().message();
        m_listener = *listener;
        if (m_verifier)
            m_listener->setPeerVerifier(m_verifier);
        if (m_handshakeTimeout)
            m_listener->setHandshakeTimeout(*m_handshakeTimeout);
        m_listener->setDelegate(m_delegate);
        m_listener->resume();
    }

    std::shared_ptr<ipc::Connection> connect(ipc::Interface interface = testInterface())
    {
        auto created = ipc::Connection::createForService(serviceName);
        EXPECT_TRUE(created);
        auto connection = *created;
        connection->setRemoteObjectInterface(std::move(interface));
        connection->setInterruptionHandler([this] { recorder.add("interrupted"); });
        connection->setInvalidationHandler([this] { recorder.add("invalidated"); });
        m_clients.push_back(connection);
        return connection;
    }

    std::shared_ptr<ipc::RemoteProxy> proxyOf(const std::shared_ptr<ipc::Connection>& connection)
    {
        return connection->remoteObjectProxyWithErrorHandler([this](const Error&) { recorder.add("error"); });
    }

    // Sends echo and waits for its answer: everything sent before it has been delivered.
    bool roundTrip(ipc::RemoteProxy& proxy)
    {
        auto done = std::make_shared<std::promise<void>>();
        proxy.send(echo, ipc::pack(std::string("fence")), [done](ipc::Values) { done->set_value(); });
        return done->get_future().wait_for(10s) == std::future_status::ready;
    }

    kestrow::testing::TemporaryDirectory m_runtime;
    Recorder recorder;
    std::shared_ptr<TestDelegate> m_delegate = std::make_shared<TestDelegate>();
    std::shared_ptr<ipc::Listener> m_listener;
    ipc::PeerVerifier m_verifier; // for the listener's connections, unless empty
    std::optional<std::chrono::milliseconds> m_handshakeTimeout;
    std::vector<std::shared_ptr<ipc::Connection>> m_clients;
    std::shared_ptr<dispatch::EventLoop> m_serviceLoop;
    std::thread m_serviceThread;
};

} // namespace kestrow::ipctest
