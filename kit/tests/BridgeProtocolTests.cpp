/*
 * Checks what the bridge protocol accepts and describes: which width and height pairs are valid,
 * which message selectors exist and in what order, and at which argument positions a surface is
 * allowed. The size limits run through one table of cases. The interface tests compare whole
 * lists, so an added, removed or reordered message fails them.
 */
#include "kit/BridgeProtocol.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <ostream>
#include <string>
#include <vector>

namespace BridgeProtocol = kestrow::BridgeProtocol;

struct Dimensions {
    int64_t width;
    int64_t height;
    bool valid;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the same namespace as
// Dimensions; otherwise a failing case prints as raw bytes.
void PrintTo(const Dimensions& dimensions, std::ostream* out)
{
    *out << dimensions.width << " x " << dimensions.height << (dimensions.valid ? " (valid)" : " (invalid)");
}

// "1x8192", "minus1x64": test names allow letters, digits and underscores only.
std::string dimensionsName(const ::testing::TestParamInfo<Dimensions>& info)
{
    // The sign is cut from the text, "-1" becoming "minus1", because negating the lowest int64_t
    // would overflow.
    auto side = [](int64_t value) { return value < 0 ? "minus" + std::to_string(value).substr(1) : std::to_string(value); };
    return side(info.param.width) + "x" + side(info.param.height);
}

class ValidDimensionsTest : public ::testing::TestWithParam<Dimensions> {};

TEST_P(ValidDimensionsTest, EachSideMustLieBetweenOneAnd8192)
{
    EXPECT_EQ(BridgeProtocol::validDimensions(GetParam().width, GetParam().height), GetParam().valid)
        << GetParam().width << " x " << GetParam().height;
}

constexpr int64_t int64Min = std::numeric_limits<int64_t>::min();

// Cases sit on each limit and one step outside it: 1 and 8192 pass, 0 and 8193 fail, tried on
// either side while the other side is valid. The last pair would overflow a check that negates or
// multiplies the sides.
INSTANTIATE_TEST_SUITE_P(Cases, ValidDimensionsTest,
    ::testing::Values(Dimensions { 1, 1, true }, Dimensions { 8192, 8192, true }, Dimensions { 1, 8192, true },
        Dimensions { 0, 1, false }, Dimensions { 1, 0, false }, Dimensions { 8193, 1, false },
        Dimensions { 1, 8193, false }, Dimensions { -1, 64, false }, Dimensions { 64, -1, false },
        Dimensions { int64Min, int64Min, false }),
    dimensionsName);

TEST(BridgeProtocolInterfaceTest, EveryCallBuildsANewDescriptionOfTheMessagesInOrder)
{
    auto first = BridgeProtocol::interface();
    auto second = BridgeProtocol::interface();
    EXPECT_NE(&first, &second);
    EXPECT_EQ(first, second);
    std::vector<std::string> selectors;
    for (const auto& method : first.methods())
        selectors.push_back(method.selector);
    // The order counts too: the positions 2 and 6 used below are stopInput: and closeOutput: only
    // while this list holds.
    EXPECT_EQ(selectors,
        (std::vector<std::string> { "sources:", "inputSurface:reply:", "stopInput:", "openOutput:width:height:reply:",
            "publishOutput:reply:", "outputHasClients:reply:", "closeOutput:", "requireBridgeBuild:reply:",
            "outputRing:reply:", "inputRing:reply:" }));
    EXPECT_FALSE(first.methods()[2].reply); // stopInput: and closeOutput: are one-way
    EXPECT_FALSE(first.methods()[6].reply);
}

TEST(BridgeProtocolInterfaceTest, SurfacesMayTravelOnlyInTheRepliesThatCarryThem)
{
    auto description = BridgeProtocol::interface();
    std::vector<std::string> allowed;
    for (size_t method = 0; method < description.methods().size(); ++method) {
        for (auto ofReply : { kestrow::ipc::OfReply::no, kestrow::ipc::OfReply::yes }) {
            auto* types = description.types(method, ofReply);
            // A null type list means there is nothing to walk in that direction.
            for (size_t index = 0; types && index < types->size(); ++index) {
                if (description.allowsSurface(method, index, ofReply))
                    allowed.push_back(description.methods()[method].selector + (ofReply == kestrow::ipc::OfReply::yes ? " reply " : " ")
                        + std::to_string(index));
            }
        }
    }
    // A request argument would be listed without the word "reply", so this list also states that
    // no request may carry a surface.
    EXPECT_EQ(allowed,
        (std::vector<std::string> { "inputSurface:reply: reply 0", "openOutput:width:height:reply: reply 1",
            "outputRing:reply: reply 2", "outputRing:reply: reply 3", "outputRing:reply: reply 4", "outputRing:reply: reply 5",
            "inputRing:reply: reply 2", "inputRing:reply: reply 3", "inputRing:reply: reply 4", "inputRing:reply: reply 5" }));
}
