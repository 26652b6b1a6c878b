#pragma once
// The shortest time in which jobs of a few sizes can all be done by `permits` workers at once
// (each job on one worker, a worker doing one job at a time, none waiting): what a semaphore
// of that many permits allows at best for the jobs that each hold one permit.
#include <vector>

namespace kelvo::fleet {

struct JobKind {
    double seconds = 0;
    int count = 0;
};

// Exact for a few kinds (the packing is searched over how many of each kind a worker takes),
// to within `precision` seconds.
double shortest_makespan(const std::vector<JobKind>& kinds, int permits, double precision = 0.01);

}  // namespace kelvo::fleet
