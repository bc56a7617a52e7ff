#include "platform/system/testing/NamedCase.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace {

// A case with members GoogleTest cannot print: without a printer of its own it shows as bytes.
struct RowCase : kestrow::testing::NamedCase {
    std::vector<int> values;
    void* handle = nullptr;
};

TEST(NamedCaseTest, ADerivedCasePrintsAndNamesItsTestByItsNameAlone)
{
    RowCase row { "TwoValues", { 1, 2 } };
    EXPECT_EQ(::testing::PrintToString(row), "TwoValues");
    EXPECT_EQ(kestrow::testing::caseName(::testing::TestParamInfo<RowCase>(row, 3)), "TwoValues");
}

} // namespace
