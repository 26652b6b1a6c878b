#pragma once
// What a running process holds, read from /proc/<pid>: threads, open file descriptors,
// resident memory (now and its peak) and the CPU time it has used.
#include <sys/types.h>

#include <optional>

namespace kelvo::campaign {

struct ProcessSample {
    long threads = 0;        // Threads
    long fds = 0;            // entries of /proc/<pid>/fd
    long rss_kib = 0;        // VmRSS
    long peak_rss_kib = 0;   // VmHWM
    double cpu_seconds = 0;  // utime + stime
};

// Empty when the process is gone (or /proc cannot be read).
std::optional<ProcessSample> sample_process(pid_t pid);

}  // namespace kelvo::campaign
