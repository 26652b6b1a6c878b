#pragma once
// The process-wide counting semaphores that bound how many state machines do the same heavy
// thing at once. Bounded: releasing more permits than were taken is an error. The state
// machines take their permits through the one discipline of permit.h.
#include <memory>
#include <string>
#include <vector>

#include "core/bounded_semaphore.h"

namespace kelvo {

using SemaphoreHandle = std::shared_ptr<BoundedSemaphore>;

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

// The five, in the order above.
std::vector<SemaphoreHandle> engine_semaphores();

// The names of the five whose permits are not all free (tests: nothing may stay taken once
// every state machine has ended).
std::vector<std::string> semaphores_in_use();

// Replaces all five by full new ones (tests). Permits held from the old ones go back to them.
void reset_semaphores();

}  // namespace kelvo
