#pragma once

// A row of a parameterised test's table of cases, known by its name. Derive a case struct from
// NamedCase and give the name first in each row (`Case { "EmptyFile", ... }`): GoogleTest then
// prints the case by that name where it reports GetParam() instead of dumping its bytes, and
// passing caseName as INSTANTIATE_TEST_SUITE_P's last argument names each instantiated test after
// its case. A name must be a valid test name (letters, digits and underscores) and unique within
// its instantiation; GoogleTest refuses to start otherwise.

#include <gtest/gtest.h>

#include <ostream>
#include <string>

namespace kestrow::testing {

struct NamedCase {
    std::string name;

    // A stream operator, not PrintTo: GoogleTest's own PrintTo template matches the derived case
    // exactly and would win over a PrintTo taking the base, leaving the byte dump.
    friend std::ostream& operator<<(std::ostream& out, const NamedCase& testCase) { return out << testCase.name; }
};

// INSTANTIATE_TEST_SUITE_P's name generator for a table of NamedCase rows.
struct CaseName {
    template<typename Case>
    std::string operator()(const ::testing::TestParamInfo<Case>& info) const
    {
        return static_cast<const NamedCase&>(info.param).name;
    }
};

inline constexpr CaseName caseName {};

} // namespace kestrow::testing
