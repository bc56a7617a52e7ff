#include "kit/BridgeProtocol.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace BridgeProtocol = kestrow::BridgeProtocol;

struct Dimensions {
    int64_t width;
    int64_t height;
    bool valid;
};

class ValidDimensionsTest : public ::testing::TestWithParam<Dimensions> {};

TEST_P(ValidDimensionsTest, EachSideMustLieBetweenOneAnd8192)
{
    EXPECT_EQ(BridgeProtocol::validDimensions(GetParam().width, GetParam().height), GetParam().valid)
        << GetParam().width << " x " << GetParam().height;
}

constexpr int64_t int64Min = std::numeric_limits<int64_t>::min();

INSTANTIATE_TEST_SUITE_P(Cases, ValidDimensionsTest,
    ::testing::Values(Dimensions { 1, 1, true }, Dimensions { 8192, 8192, true }, Dimensions { 1, 8192, true },
        Dimensions { 0, 1, false }, Dimensions { 1, 0, false }, Dimensions { 8193, 1, false },
        Dimensions { 1, 8193, false }, Dimensions { -1, 64, false }, Dimensions { 64, -1, false },
        Dimensions { int64Min, int64Min, false }));
