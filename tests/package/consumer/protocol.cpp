// The rules of the kit's protocol that an application may use, from the installed headers and
// library: exits 0 when each gives what the protocol says, and names the first that does not.

#include "kit/BridgeProtocol.hpp"
#include "kit/BridgeSourceList.hpp"
#include "kit/BridgeUpdateRequest.hpp"

#include <chrono>
#include <cstdio>
#include <span>

using namespace kestrow;

int main()
{
    auto check = [](bool holds, const char* what) {
        if (!holds)
            std::fprintf(stderr, "kit-protocol: %s\n", what);
        return holds;
    };
    std::vector<BridgeSource> sources { { "uuid", "App \"quoted\"", "Server" } };
    auto encoded = BridgeSourceList::encode(sources);
    Date now { std::chrono::seconds(1'800'000'000) };
    bool ok = check(BridgeProtocol::validDimensions(8192, 1) && !BridgeProtocol::validDimensions(8193, 1), "validDimensions")
        && check(BridgeProtocol::version == 1, "version")
        && check(BridgeUpdateRequest::launchArgument == "--check-for-updates", "launchArgument")
        && check(BridgeUpdateRequest::interval == std::chrono::hours(24), "interval")
        && check(BridgeUpdateRequest::shouldOpenApp("41", 42, std::nullopt, now)
                && !BridgeUpdateRequest::shouldOpenApp("42", 42, std::nullopt, now),
            "shouldOpenApp")
        && check(BridgeSourceList::decode(encoded) == sources, "the source list's JSON")
        && check(!BridgeSourceList::decode(std::span<const std::byte>()), "an empty source list reply");
    return ok ? 0 : 1;
}
