// A connection's handshake tells its observer (the Listener, which counts the connections short of
// a passed check) exactly once that it is over, however the connection's life goes: a count that
// missed one would hold a place for ever and end good newcomers in its stead.

#include "platform/ipc/Handshake.hpp"
#include "platform/system/testing/NamedCase.hpp"

#include <gtest/gtest.h>
#include <vector>

namespace kestrow::ipc {
namespace {

using namespace std::chrono_literals;

using Step = void (*)(Handshake&);

void established(Handshake& handshake) { handshake.reportOver(); }
void ended(Handshake& handshake) { handshake.end(); }

struct ObserverCase : kestrow::testing::NamedCase {
    std::vector<Step> steps; // what the connection does with its handshake, in order
    int heardBeforeDestruction;
};

class HandshakeObserverTest : public ::testing::TestWithParam<ObserverCase> {};

TEST_P(HandshakeObserverTest, HearsExactlyOnceThatTheHandshakeIsOver)
{
    int heard = 0;
    {
        Handshake handshake;
        handshake.setObserver(1h, [&] { ++heard; });
        for (auto step : GetParam().steps)
            step(handshake);
        EXPECT_EQ(heard, GetParam().heardBeforeDestruction);
    }
    EXPECT_EQ(heard, 1);
}

INSTANTIATE_TEST_SUITE_P(Cases, HandshakeObserverTest,
    ::testing::Values(ObserverCase { "EstablishedThenEnded", { &established, &ended }, 1 },
        ObserverCase { "EndedBeforeItsPeerWasEstablished", { &ended }, 1 },
        ObserverCase { "NeverResumed", {}, 0 }),
    kestrow::testing::caseName);

} // namespace
} // namespace kestrow::ipc
