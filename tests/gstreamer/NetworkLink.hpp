#pragma once

// Where the two ends of a network transport run, for the tests and the benchmark of GStreamer's
// transports: both in this process's network namespace, over loopback, or each in a network
// namespace of its own, made for the link and joined by a veth pair as two machines on one
// Ethernet link are. A program of an end in a namespace starts through nsenter, which enters that
// namespace's network and nothing else, so the ends share this process's files and with them its
// frame-sharing directory.
//
// Ownership. The link owns its namespaces and removes them when it goes. Processes started in
// them should be gone by then: a namespace lives on, nameless, while a process is in it. The
// namespaces are named after this process; making a link removes those of processes that ended
// without removing theirs. One thread at a time.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace kestrow::testing {

class NetworkLink {
    struct ConstructionKey { };
    struct End {
        std::string namespaceName; // empty: this process's own
        std::string interface;
        std::string address;
    };

public:
    enum class Side { near, far };

    static std::unique_ptr<NetworkLink> loopback();
    // Two namespaces of this process's own and the veth pair, at this MTU; what stands in the way
    // when the machine does not allow them (not root, no namespaces, ...).
    static std::expected<std::unique_ptr<NetworkLink>, std::string> namespaces(uint32_t mtu);

    NetworkLink(ConstructionKey, End near, End far, uint32_t mtu);
    ~NetworkLink();
    NetworkLink(const NetworkLink&) = delete;
    NetworkLink& operator=(const NetworkLink&) = delete;

    // The command that runs command (its program an absolute path) on that side.
    std::vector<std::string> on(Side side, std::vector<std::string> command) const;
    // The address at which the other side reaches this one.
    std::string address(Side side) const;
    // A UDP port that a program on either side may bind: any one in namespaces of our own; on
    // loopback one that the kernel found free just now (another process could still take it).
    std::optional<uint16_t> freeUdpPort() const;
    // The bytes that this side's interface has sent so far (on loopback: lo's, all traffic of this
    // namespace), headers included; none when they cannot be read.
    std::optional<uint64_t> bytesSent(Side side) const;
    // "loopback" or "veth, MTU 1500".
    std::string description() const;

    // Whether a UDP socket is bound to the port in the network namespace of that process.
    static bool udpPortBound(pid_t pid, uint16_t port);

private:
    const End& end(Side side) const { return side == Side::near ? m_near : m_far; }

    End m_near;
    End m_far;
    uint32_t m_mtu;
};

} // namespace kestrow::testing
