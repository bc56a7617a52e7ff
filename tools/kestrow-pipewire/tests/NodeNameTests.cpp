// Node names come from other programs' server names: kept as they are where PipeWire's tools can
// use them, never with control characters, never cut inside a character, never empty.

#include "NodeName.hpp"

#include <gtest/gtest.h>

namespace kestrow::pipewire {
namespace {

struct NameCase {
    std::string serverName;
    std::string nodeName;
};

class NodeNameTest : public ::testing::TestWithParam<NameCase> { };

TEST_P(NodeNameTest, IsTheServerNameMadeSafeToShow)
{
    EXPECT_EQ(nodeNameFor(GetParam().serverName), GetParam().nodeName);
}

INSTANTIATE_TEST_SUITE_P(Names, NodeNameTest, ::testing::Values(
    NameCase { "Demo Pattern", "Demo Pattern" },
    NameCase { "a:b/c.d-é", "a:b/c.d-é" },
    NameCase { "line\nbreak\x1b[31m\x7f", "line_break_[31m_" },
    NameCase { "", "kestrow-source" },
    NameCase { std::string(250, 'x'), std::string(200, 'x') },
    // 199 bytes, then a two-byte character that would straddle the limit: cut before it.
    NameCase { std::string(199, 'x') + "é" + "tail", std::string(199, 'x') }));

} // namespace
} // namespace kestrow::pipewire
