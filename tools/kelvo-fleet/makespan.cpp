/*
 * Finds the shortest time in which a number of equal workers can finish a set of jobs that cannot
 * be split. It halves an interval of times and, for each candidate, counts how few workers would
 * do: the possible loads of one worker are listed first, then combined by a memoised search over
 * the jobs still left.
 */
#include "makespan.h"

#include <algorithm>
#include <functional>
#include <map>

namespace kelvo::fleet {
namespace {

// Every way one worker can fill `capacity` seconds: how many jobs of each kind it takes.
void patterns(const std::vector<JobKind>& kinds, double capacity, size_t kind,
              std::vector<int>& current, std::vector<std::vector<int>>& out) {
    if (kind == kinds.size()) {
        if (std::any_of(current.begin(), current.end(), [](int n) { return n > 0; }))
            out.push_back(current);
        return;
    }
    // The small margin forgives rounding: three jobs of 0.1 s come to slightly more than 0.3 in
    // floating point.
    for (int n = 0; n <= kinds[kind].count && n * kinds[kind].seconds <= capacity + 1e-9; ++n) {
        current[kind] = n;
        patterns(kinds, capacity - n * kinds[kind].seconds, kind + 1, current, out);
    }
    current[kind] = 0;
}

// The fewest workers that do every job within `capacity` seconds each.
int fewest_workers(const std::vector<JobKind>& kinds, double capacity) {
    std::vector<std::vector<int>> fits;
    std::vector<int> current(kinds.size(), 0);
    patterns(kinds, capacity, 0, current, fits);
    std::map<std::vector<int>, int> memo;
    std::function<int(const std::vector<int>&)> need = [&](const std::vector<int>& left) {
        if (std::all_of(left.begin(), left.end(), [](int n) { return n == 0; })) return 0;
        if (auto it = memo.find(left); it != memo.end()) return it->second;
        int best = 1 << 20;
        for (const auto& p : fits) {
            std::vector<int> rest = left;
            bool useful = false;
            for (size_t k = 0; k < rest.size(); ++k) {
                // A load may hold more jobs than are left, so it is cut down. One that takes
                // nothing is skipped, or the search would call itself forever with the same jobs.
                const int take = std::min(rest[k], p[k]);
                useful = useful || take > 0;
                rest[k] -= take;
            }
            if (useful) best = std::min(best, 1 + need(rest));
        }
        memo[left] = best;
        return best;
    };
    std::vector<int> all;
    for (const auto& k : kinds) all.push_back(k.count);
    return need(all);
}

}  // namespace

double shortest_makespan(const std::vector<JobKind>& kinds, int permits, double precision) {
    double total = 0, longest = 0;
    for (const auto& k : kinds) {
        total += k.seconds * k.count;
        if (k.count > 0) longest = std::max(longest, k.seconds);
    }
    // With two permits and three jobs of 4 s the search runs from 6 to 12 and closes in on 8. The
    // upper end fits from the start, since one worker can do everything in the total time, and it
    // only moves to times that fit; hence high is returned. Permits must be at least 1.
    double low = std::max(longest, total / permits), high = total;
    if (fewest_workers(kinds, low) <= permits) return low;
    while (high - low > precision) {
        const double mid = (low + high) / 2;
        if (fewest_workers(kinds, mid) <= permits)
            high = mid;
        else
            low = mid;
    }
    return high;
}

}  // namespace kelvo::fleet
