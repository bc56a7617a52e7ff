// The tests' own client of the service: one connection, driven line by line from standard input.
// Each command prints exactly one line: the reply, "sent" for a one-way message, or "error" when
// no reply came (the connection ended or the service dropped the answer). It does not use the
// kit's BridgeClient, only the wire protocol.
//
//   kestrow_service_test_client [--sandboxed] <service name>
// With --sandboxed it runs in a user and pid namespace of its own, as a sandboxed application
// does (its user id keeps its number there), and cannot see the service's process; it prints
// "unavailable" instead of "ready" when such namespaces cannot be made here.
//   sources                    -> "sources empty" | "sources <json>"
//   input <uuid>               -> "input none" | "input <surface id> <width> <height> <first byte>"
//   stopInput <uuid>           -> "sent"
//   open <hex name> <w> <h>    -> "open none" | "open <identifier> <width> <height> <has clients>"
//   draw <identifier> <byte>   -> "drawn" | "unknown": fills the output's surface with the byte
//   publish <identifier>       -> "publish <0|1>"
//   hasClients <identifier>    -> "hasClients <0|1>"
//   close <identifier>         -> "sent"
//   require <build>            -> "require done"
//   nameless                   -> like open with an absent name, which the service must not take
//   state                      -> "state valid" | "state invalidated"

#include "kit/BridgeProtocol.hpp"
#include "kit/BridgeServiceProxy.hpp"
#include "platform/ipc/Connection.hpp"
#include "platform/system/testing/OwnNamespaces.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <signal.h>
#include <sstream>
#include <string>
#include <sys/wait.h>

using namespace kestrow;
using namespace std::chrono_literals;

namespace {

// One outstanding request at a time: its reply or the proxy's error handler gives the answer.
// Anything set while no request is outstanding (a late error) is ignored.
class Answer {
public:
    void begin()
    {
        std::lock_guard lock(m_mutex);
        m_waiting = true;
        m_text.reset();
    }
    void set(std::string text)
    {
        std::lock_guard lock(m_mutex);
        if (m_waiting && !m_text)
            m_text = std::move(text);
        m_changed.notify_all();
    }
    std::string wait()
    {
        std::unique_lock lock(m_mutex);
        if (!m_changed.wait_for(lock, 60s, [&] { return m_text.has_value(); })) {
            m_waiting = false;
            return "timeout";
        }
        m_waiting = false;
        std::string text = std::move(*m_text);
        m_text.reset();
        return text;
    }

private:
    bool m_waiting = false;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::optional<std::string> m_text;
};

std::string fromHex(const std::string& hex)
{
    std::string text;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        text += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    return text;
}

} // namespace

int main(int argc, char** argv)
{
    ::signal(SIGPIPE, SIG_IGN);
    if (argc == 3 && std::string(argv[1]) == "--sandboxed") {
        // Before any thread. The parent only waits; the child, pid 1 there, is the client.
        if (!testing::enterOwnUserAndPidNamespaces(testing::InsideIds::unchanged)) {
            std::cout << "unavailable" << std::endl;
            return 0;
        }
        pid_t child = ::fork();
        if (child < 0)
            return 1;
        if (child > 0) {
            int status = 0;
            ::waitpid(child, &status, 0);
            return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
        }
        argv[1] = argv[2];
        argc = 2;
    }
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s [--sandboxed] <service name>\n", argv[0]);
        return 2;
    }
    auto created = ipc::Connection::createForService(argv[1]);
    if (!created) {
        std::fprintf(stderr, "%s\n", created.error().message().c_str());
        return 1;
    }
    auto connection = *created;
    auto answer = std::make_shared<Answer>();
    std::atomic<bool> invalidated { false };
    connection->setRemoteObjectInterface(BridgeProtocol::interface());
    connection->setInvalidationHandler([&invalidated, answer] {
        invalidated = true;
        answer->set("error");
    });
    auto answerError = [answer](const Error&) { answer->set("error"); };
    BridgeServiceProxy proxy(connection, answerError);
    // For what the kit's proxy would never send.
    auto remote = connection->remoteObjectProxyWithErrorHandler(answerError);
    connection->resume();

    std::map<std::string, std::shared_ptr<Surface>> surfaces;
    std::mutex surfacesMutex;
    std::cout << "ready" << std::endl;

    std::string line;
    while (std::getline(std::cin, line)) {
        std::istringstream words(line);
        std::string command, argument;
        words >> command >> argument;
        answer->begin();
        // Messages through an ended connection are dropped without an answer.
        if (invalidated && command != "state") {
            std::cout << "error" << std::endl;
            continue;
        }
        if (command == "sources") {
            proxy.sources([answer](ipc::Data data) {
                answer->set(data.empty() ? "sources empty"
                                         : "sources " + std::string(reinterpret_cast<const char*>(data.data()), data.size()));
            });
        } else if (command == "input") {
            proxy.inputSurface(argument, [answer](std::shared_ptr<Surface> surface) {
                if (!surface)
                    return answer->set("input none");
                auto pixels = surface->map();
                int first = pixels && !pixels->empty() ? static_cast<int>((*pixels)[0]) : -1;
                answer->set("input " + std::to_string(surface->surfaceID()) + " " + std::to_string(surface->width()) + " "
                    + std::to_string(surface->height()) + " " + std::to_string(first));
            });
        } else if (command == "stopInput") {
            proxy.stopInput(argument);
            answer->set("sent");
        } else if (command == "open" || command == "nameless") {
            int64_t width = 0, height = 0;
            words >> width >> height;
            auto reply = [answer, &surfaces, &surfacesMutex](std::optional<std::string> identifier, std::shared_ptr<Surface> surface,
                             bool hasClients) {
                if (!identifier || !surface)
                    return answer->set("open none");
                {
                    std::lock_guard lock(surfacesMutex);
                    surfaces[*identifier] = surface;
                }
                answer->set("open " + *identifier + " " + std::to_string(surface->width()) + " "
                    + std::to_string(surface->height()) + " " + (hasClients ? "1" : "0"));
            };
            if (command == "open") {
                proxy.openOutput(fromHex(argument == "-" ? std::string() : argument), width, height, reply);
            } else {
                remote->send(BridgeServiceProtocol::openOutputSelector, ipc::pack(std::nullopt, 16, 16),
                    ipc::replyHandler<std::optional<std::string>, std::shared_ptr<Surface>, bool>(reply));
            }
        } else if (command == "draw") {
            int value = 0;
            words >> value;
            std::shared_ptr<Surface> surface;
            {
                std::lock_guard lock(surfacesMutex);
                if (auto found = surfaces.find(argument); found != surfaces.end())
                    surface = found->second;
            }
            auto pixels = surface ? surface->map() : std::unexpected(Error {});
            if (pixels)
                std::ranges::fill(*pixels, static_cast<std::byte>(value));
            answer->set(pixels ? "drawn" : "unknown");
        } else if (command == "publish" || command == "hasClients") {
            auto reply = [answer, command](bool hasClients) { answer->set(command + (hasClients ? " 1" : " 0")); };
            if (command == "publish")
                proxy.publishOutput(argument, reply);
            else
                proxy.outputHasClients(argument, reply);
        } else if (command == "close") {
            proxy.closeOutput(argument);
            answer->set("sent");
        } else if (command == "require") {
            proxy.requireBridgeBuild(std::stoll(argument), [answer] { answer->set("require done"); });
        } else if (command == "state") {
            answer->set(invalidated ? "state invalidated" : "state valid");
        } else {
            answer->set("unknown command");
        }
        std::cout << answer->wait() << std::endl;
    }
    connection->invalidate();
    return 0;
}
