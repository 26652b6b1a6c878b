#pragma once
// Names issued once: S3 object names carry the time to the second ("t3.<owner>.2026_12_15_
// 10-42-07.upload.gz"), so two sensors of one owner that name their uploads in the same second
// would get the same object key, and the second upload would overwrite the first. The
// process-wide record of the names issued in this run makes the second sensor wait for the
// next second instead.
//
//   std::string key = issued_s3names().issue([&](std::int64_t second) {
//       return "t3." + userid + "." + format_in_owner_zone(second) + ".upload.gz";
//   });
#include <cstdint>
#include <functional>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>

namespace kelvo {

struct NameAlreadyIssued : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Where the record reads the time and how it waits (tests inject both).
struct NameClock {
    // UTC seconds now.
    std::function<double()> now;
    // Pauses the caller; the default waits real time (the wall clock must reach the next
    // second) and ends early with ThreadStop on a stop request.
    std::function<void(double seconds)> sleep;
};

// The system clock and a real, stoppable wait.
NameClock system_name_clock();

class IssuedNames {
  public:
    using MakeName = std::function<std::string(std::int64_t utc_second)>;

    explicit IssuedNames(NameClock clock = system_name_clock());

    // The name make_name gives for the current whole UTC second, recorded as issued. While
    // that name was issued before, waits until the next second and asks again. A name that
    // does not change with the second (make_name ignores it) cannot be made unique by
    // waiting: NameAlreadyIssued.
    std::string issue(const MakeName& make_name);

    // Records name unless it was issued before; returns whether it was recorded.
    bool try_issue(const std::string& name);
    bool issued(const std::string& name) const;

    // Forgets every name (tests).
    void reset();
    // Replaces the clock (tests).
    void set_clock(NameClock clock);

  private:
    mutable std::mutex lock_;
    NameClock clock_;
    std::set<std::string> names_;
};

// The process-wide record of S3 object names.
IssuedNames& issued_s3names();
// Forgets every name and restores the system clock (tests).
void reset_issued_s3names();

}  // namespace kelvo
