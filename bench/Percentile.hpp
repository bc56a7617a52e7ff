#pragma once

// The percentiles the benchmarks report: the value below which the given share of the samples
// lie (the sample at index size * percent / 100), 0 for no samples.

#include <algorithm>
#include <cstddef>
#include <utility>
#include <vector>

namespace kestrow::bench {

inline double percentile(std::vector<double> values, unsigned percent)
{
    if (values.empty())
        return 0;
    auto index = std::min(values.size() - 1, values.size() * percent / 100);
    std::nth_element(values.begin(), values.begin() + std::ptrdiff_t(index), values.end());
    return values[index];
}

inline double median(std::vector<double> values) { return percentile(std::move(values), 50); }

} // namespace kestrow::bench
