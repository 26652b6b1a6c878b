#pragma once
// Direct upload of decoded position points to the stats server, one request per batch of a
// chunk group the caller opened.
#include <functional>
#include <stdexcept>
#include <string>

#include "core/json.h"
#include "core/thread.h"

namespace kelvo {

struct UploadGPSArgs {
    std::string baseurl;
    std::string sandboxpath;
    Json userid;        // null: none
    Json chunkgroupid;  // null, "" or 0: missing
    Json chunkclientcount;
    Json stamp;  // any value the lenient time conversion reads; otherwise now
    Json fixsource;
    bool _async = false;
    Json gpss = Json::array();
    int retries = 3;
    double retrydelay = 5.0;  // seconds
    std::function<void(const std::string&)> userstatusfn;
    Json meta = Json::object();
};

struct UploadGPSFailed : std::runtime_error {
    UploadGPSFailed() : std::runtime_error("UploadGPS Failed") {}
};

// True on success or when there is nothing to send; false when arguments are missing.
// Raises UploadGPSFailed when every attempt failed.
bool UploadGPSQueue(const UploadGPSArgs& args);

// Runs UploadGPSQueue on a worker thread with the default attempts and pause (the given
// retries, retrydelay and userstatusfn are not used).
ThreadHandle UploadGPSQueueThread(UploadGPSArgs args);

}  // namespace kelvo
