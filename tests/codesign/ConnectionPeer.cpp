// The other process of the tests of code-signing requirements on connections. The build signs it
// several ways (by the team, as the service, by another team, not at all); it requires nothing of
// its own peer, so that only the test's side decides.
//
//   kestrow_codesign_connection_peer_<variant> serve <service name>
//       Listens for the test protocol and prints "ready <pid>". On the input line "settle" it
//       waits until every connection it accepted has ended, then prints "settled <n>", n being the
//       messages that reached its exported objects.
//   kestrow_codesign_connection_peer_<variant> call <service name> [<library>]
//       Opens the library first if one is named (dlopen, as a program's own code may), then
//       connects, sends a note and an echo, and prints what becomes of them, a line each:
//       "reply", "error", "interrupted", "invalidated".
//   kestrow_codesign_connection_peer_<variant> steps <service name>
//       Takes commands on its standard input, a line each: "load <library>" loads it (dlopen) and
//       says "loaded" or "not loaded"; "connect" connects and sends an echo; "echo" sends another
//       on that connection. An echo ends in "reply", or in "invalidated" when the connection ends
//       first. A second thread, which only waits, runs from the start, so that a test can trace a
//       thread other than the main one.
//
// Exits when its standard input closes, so it never outlives the test.

#include "platform/dispatch/MainQueue.hpp"
#include "platform/ipc/Connection.hpp"
#include "platform/ipc/Listener.hpp"
#include "tests/codesign/ResumeSendingFirst.hpp"
#include "tests/ipc/TestService.hpp"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <dlfcn.h>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace kestrow;

namespace {

void say(const std::string& line)
{
    static std::mutex mutex;
    std::lock_guard lock(mutex);
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

class CountingDelegate final : public ipc::ListenerDelegate {
public:
    bool shouldAcceptNewConnection(std::shared_ptr<ipc::Connection> connection) override
    {
        auto service = std::make_shared<ipctest::TestService>(dispatch::mainQueue());
        connection->setExportedInterface(ipctest::testInterface());
        connection->setExportedObject(service);
        connection->setInvalidationHandler([this] { m_ended.fetch_add(1); });
        {
            std::lock_guard lock(m_mutex);
            m_services.push_back(service);
        }
        m_accepted.fetch_add(1); // before resume, so that the end is never counted first
        connection->resume();
        return true;
    }

    // Messages delivered so far, once every accepted connection has ended.
    size_t settle()
    {
        while (m_accepted.load() == 0 || m_ended.load() < m_accepted.load())
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        std::lock_guard lock(m_mutex);
        size_t delivered = 0;
        for (auto& service : m_services)
            delivered += service->invocations();
        return delivered;
    }

private:
    std::atomic<size_t> m_accepted { 0 };
    std::atomic<size_t> m_ended { 0 };
    std::mutex m_mutex;
    std::vector<std::shared_ptr<ipctest::TestService>> m_services;
};

int serve(const std::string& serviceName)
{
    auto listener = ipc::Listener::create(serviceName);
    if (!listener) {
        std::fprintf(stderr, "listen: %s\n", listener.error().message().c_str());
        return 1;
    }
    auto delegate = std::make_shared<CountingDelegate>();
    (*listener)->setDelegate(delegate);
    (*listener)->resume();
    std::thread([delegate] {
        for (std::string line; std::getline(std::cin, line);) {
            if (line == "settle")
                say("settled " + std::to_string(delegate->settle()));
        }
        std::_Exit(0);
    }).detach();
    say("ready " + std::to_string(::getpid()));
    dispatch::runMain();
    return 0;
}

int call(const std::string& serviceName)
{
    auto connection = ipc::Connection::createForService(serviceName);
    if (!connection) {
        std::fprintf(stderr, "connect: %s\n", connection.error().message().c_str());
        return 1;
    }
    (*connection)->setRemoteObjectInterface(ipctest::testInterface());
    (*connection)->setInterruptionHandler([] { say("interrupted"); });
    (*connection)->setInvalidationHandler([] { say("invalidated"); });
    auto proxy = (*connection)->remoteObjectProxyWithErrorHandler([](const Error&) { say("error"); });
    codesigntest::resumeSendingFirst(**connection, [&] {
        proxy->send(ipctest::note, ipc::pack(1));
        proxy->send(ipctest::echo, ipc::pack(std::string("hello")), [](ipc::Values) { say("reply"); });
    });
    char byte;
    while (::read(STDIN_FILENO, &byte, 1) > 0) {
    }
    std::_Exit(0);
}

int steps(const std::string& serviceName)
{
    std::thread([] {
        for (;;)
            ::pause();
    }).detach();
    std::shared_ptr<ipc::Connection> connection;
    std::shared_ptr<ipc::RemoteProxy> proxy;
    auto echo = [&] { proxy->send(ipctest::echo, ipc::pack(std::string("hello")), [](ipc::Values) { say("reply"); }); };
    for (std::string line; std::getline(std::cin, line);) {
        if (line.starts_with("load ")) {
            say(::dlopen(line.substr(5).c_str(), RTLD_NOW) ? "loaded" : "not loaded");
        } else if (line == "connect" && !connection) {
            auto created = ipc::Connection::createForService(serviceName);
            if (!created) {
                say("invalidated");
                continue;
            }
            connection = *created;
            connection->setRemoteObjectInterface(ipctest::testInterface());
            connection->setInvalidationHandler([] { say("invalidated"); });
            proxy = connection->remoteObjectProxyWithErrorHandler([](const Error&) {});
            connection->resume();
            echo();
        } else if (line == "echo" && proxy) {
            echo();
        }
    }
    std::_Exit(0);
}

} // namespace

int main(int argc, char** argv)
{
    std::string mode = argc >= 3 ? argv[1] : "";
    if (mode == "serve" && argc == 3)
        return serve(argv[2]);
    if (mode == "call" && argc <= 4) {
        if (argc == 4 && !::dlopen(argv[3], RTLD_NOW | RTLD_LOCAL)) {
            std::fprintf(stderr, "dlopen: %s\n", ::dlerror());
            return 1;
        }
        return call(argv[2]);
    }
    if (mode == "steps" && argc == 3)
        return steps(argv[2]);
    std::fprintf(stderr, "usage: %s serve <service name> | call <service name> [<library>] | steps <service name>\n", argv[0]);
    return 2;
}
