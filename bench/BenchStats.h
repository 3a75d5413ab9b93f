// Figures of repeated benchmark runs.
#pragma once

#include <algorithm>
#include <vector>

// The middle value (the upper of the two middle ones for an even count); 0 for none.
inline double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}
