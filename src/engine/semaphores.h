#pragma once
// The process-wide counting semaphores that bound how many state machines do the same heavy
// thing at once. Bounded: releasing more permits than were taken is an error. Permits are
// only ever tried, never waited for (see permit.h).
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>

namespace kelvo {

struct SharedLimitOverRelease : std::logic_error {
    using std::logic_error::logic_error;
};

class SharedLimit {
  public:
    SharedLimit(std::string name, int permits);
    SharedLimit(const SharedLimit&) = delete;
    SharedLimit& operator=(const SharedLimit&) = delete;

    // Takes a permit when one is free; never blocks.
    bool try_acquire();
    void release();

    int available() const;
    int capacity() const { return capacity_; }
    const std::string& name() const { return name_; }

  private:
    const std::string name_;
    const int capacity_;
    mutable std::mutex lock_;
    int available_;
};

using SemaphoreHandle = std::shared_ptr<SharedLimit>;

// Opening (or test-opening) a sensor's serial port: 10.
SemaphoreHandle KelvoSyncerCommSemaphore();
// Downloading recorded data; the second generation's MCU firmware transfer: 10.
SemaphoreHandle KelvoSyncerSyncSemaphore();
// Server credentials, S3 upload and upload-complete notice: 5.
SemaphoreHandle KelvoSyncerUploadSemaphore();
// Flashing the second generation's WiFi module: 10.
SemaphoreHandle KelvoSyncerFw2Semaphore();
// Fetching and programming a factory serial number: 1.
SemaphoreHandle KelvoSyncerSetSerialSemaphore();

// Replaces all five by full new ones (tests). Permits held from the old ones go back to them.
void reset_semaphores();

}  // namespace kelvo
