// Node names come from other programs' server names: kept as they are where PipeWire's tools can
// use them, never with control characters, never cut inside a character, never empty.

#include "NodeName.hpp"
#include "platform/system/testing/NamedCase.hpp"

#include <gtest/gtest.h>

namespace kestrow::pipewire {
namespace {

struct NameCase : kestrow::testing::NamedCase {
    std::string serverName;
    std::string nodeName;
};

class NodeNameTest : public ::testing::TestWithParam<NameCase> { };

TEST_P(NodeNameTest, IsTheServerNameMadeSafeToShow)
{
    EXPECT_EQ(nodeNameFor(GetParam().serverName), GetParam().nodeName);
}

INSTANTIATE_TEST_SUITE_P(Names, NodeNameTest, ::testing::Values(
    NameCase { "Plain", "Demo Pattern", "Demo Pattern" },
    NameCase { "Punctuation", "a:b/c.d-é", "a:b/c.d-é" },
    NameCase { "ControlCharacters", "line\nbreak\x1b[31m\x7f", "line_break_[31m_" },
    NameCase { "Empty", "", "kestrow-source" },
    NameCase { "TooLong", std::string(250, 'x'), std::string(200, 'x') },
    // 199 bytes, then a two-byte character that would straddle the limit: cut before it.
    NameCase { "CutBeforeACharacter", std::string(199, 'x') + "é" + "tail", std::string(199, 'x') }),
    kestrow::testing::caseName);

} // namespace
} // namespace kestrow::pipewire
