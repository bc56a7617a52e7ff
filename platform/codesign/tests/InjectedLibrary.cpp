// A small library of code that is no program's own, for the tests of what code a peer may run:
// built once, the tests copy it and sign the copies as they need (for the team, for another team,
// not at all) and load it into a signed peer (dlopen, LD_PRELOAD).
//
// Loaded with nothing asked of it, it does nothing. Preloaded with KESTROW_INJECTED_CALL naming a
// service's socket, it plays the code an attacker injects into a signed program that is no client
// of that service: before the program's own code runs, it connects, writes KESTROW_INJECTED_BYTES
// (hexadecimal: a hello and a request), and reads until the service has sent more than
// KESTROW_INJECTED_ANSWERED_AFTER bytes (its hello) or closes. It prints "delivered" or "refused"
// and ends the process, whose own code never runs.

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

namespace {

std::vector<unsigned char> fromHex(const char* text)
{
    std::vector<unsigned char> bytes;
    for (size_t i = 0; text[i] && text[i + 1]; i += 2)
        bytes.push_back(static_cast<unsigned char>(std::stoi(std::string(text + i, 2), nullptr, 16)));
    return bytes;
}

const char* call(const char* socketPath, const std::vector<unsigned char>& bytes, size_t answeredAfter)
{
    sockaddr_un address {};
    address.sun_family = AF_UNIX;
    if (std::strlen(socketPath) >= sizeof address.sun_path)
        return "refused";
    std::strcpy(address.sun_path, socketPath);
    int socket = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (socket < 0 || ::connect(socket, reinterpret_cast<sockaddr*>(&address), sizeof address) < 0
        || ::send(socket, bytes.data(), bytes.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(bytes.size()))
        return "refused";
    size_t received = 0;
    unsigned char buffer[4096];
    for (;;) {
        auto n = ::read(socket, buffer, sizeof buffer);
        if (n <= 0)
            return "refused";
        received += static_cast<size_t>(n);
        if (received > answeredAfter)
            return "delivered";
    }
}

__attribute__((constructor)) void speakInsteadOfTheProgram()
{
    const char* socketPath = std::getenv("KESTROW_INJECTED_CALL");
    const char* bytes = std::getenv("KESTROW_INJECTED_BYTES");
    const char* answeredAfter = std::getenv("KESTROW_INJECTED_ANSWERED_AFTER");
    if (!socketPath || !bytes || !answeredAfter)
        return;
    std::printf("%s\n", call(socketPath, fromHex(bytes), std::strtoul(answeredAfter, nullptr, 10)));
    std::fflush(stdout);
    std::_Exit(0);
}

} // namespace
