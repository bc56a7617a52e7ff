// The other process of the cross-process tests: a service for the test protocol.
//
//   kestrow_ipc_peer serve <service name>            binds the service's socket itself
//   kestrow_ipc_peer serve-rogue <service name>      also sends a surface where the test's
//                                                    interface admits none
//   kestrow_ipc_peer serve-activated <service name>  adopts a listening socket at descriptor 3,
//                                                    playing systemd's part by naming itself in
//                                                    LISTEN_PID (the test sets LISTEN_FDS)
//
// Prints "ready <pid>" once it listens, answers on its main queue like the real service, and exits
// when its standard input closes, so it never outlives the test.

#include "platform/dispatch/MainQueue.hpp"
#include "platform/ipc/Connection.hpp"
#include "platform/ipc/Listener.hpp"
#include "tests/ipc/TestService.hpp"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <unistd.h>

using namespace kestrow;

namespace {

class PeerDelegate final : public ipc::ListenerDelegate {
public:
    explicit PeerDelegate(ipctest::Rogue rogue) : m_rogue(rogue) {}

    bool shouldAcceptNewConnection(std::shared_ptr<ipc::Connection> connection) override
    {
        connection->setExportedInterface(ipctest::testInterface(m_rogue));
        connection->setExportedObject(std::make_shared<ipctest::TestService>(dispatch::mainQueue()));
        connection->setInterruptionHandler([weak = std::weak_ptr(connection)] {
            if (auto strong = weak.lock())
                strong->invalidate();
        });
        connection->resume();
        return true;
    }

private:
    ipctest::Rogue m_rogue;
};

} // namespace

int main(int argc, char** argv)
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s serve|serve-rogue|serve-activated <service name>\n", argv[0]);
        return 2;
    }
    std::string mode = argv[1];
    std::thread([] {
        char byte;
        while (::read(STDIN_FILENO, &byte, 1) > 0) {
        }
        std::_Exit(0);
    }).detach();

    if (mode == "serve-activated")
        ::setenv("LISTEN_PID", std::to_string(::getpid()).c_str(), 1);
    auto rogue = mode == "serve-rogue" ? ipctest::Rogue::yes : ipctest::Rogue::no;
    auto listener = ipc::Listener::create(argv[2]);
    if (!listener) {
        std::printf("error %s\n", listener.error().message().c_str());
        return 1;
    }
    auto delegate = std::make_shared<PeerDelegate>(rogue);
    (*listener)->setDelegate(delegate);
    (*listener)->resume();
    std::printf("ready %d\n", ::getpid());
    std::fflush(stdout);
    dispatch::runMain();
    return 0;
}
