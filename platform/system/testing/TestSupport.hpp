#pragma once

// Helpers for the tests of every layer: a temporary directory that removes itself, the set of
// open descriptors of this process, and a fixture that fails a test which leaks descriptors.

#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>

namespace kestrow::testing {

class TemporaryDirectory {
public:
    TemporaryDirectory();
    ~TemporaryDirectory();
    TemporaryDirectory(const TemporaryDirectory&) = delete;
    TemporaryDirectory& operator=(const TemporaryDirectory&) = delete;

    const std::filesystem::path& path() const { return m_path; }

private:
    std::filesystem::path m_path;
};

// The descriptors open in this process right now, read from /proc/self/fd.
std::set<int> openFileDescriptors();

// Derive a fixture from this to fail any test that ends with more descriptors open than it began
// with. Work that closes descriptors on other threads should be finished before TearDown.
class FdLeakCheckedTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

private:
    std::set<int> m_before;
};

} // namespace kestrow::testing
