#pragma once
// An S3-compatible endpoint, path style (/bucket/key): object PUT, GET, HEAD, DELETE,
// multipart upload and a plain bucket listing. Every request must carry an AWS Signature V4
// made with credentials that the stats server issued; the payload hash is checked too.
#include <functional>
#include <mutex>
#include <optional>

#include "http_front.h"
#include "journal.h"
#include "object_store.h"
#include "server_db.h"

namespace kelvo::sim {

class S3Server {
  public:
    using CredentialLookup =
        std::function<std::optional<Credentials>(const std::string& access_key)>;

    S3Server(ObjectStore& store, Journal& journal, CredentialLookup lookup);

    void install(HttpFront& http);

    // Faults: an outage answers every request with `status` (503 by default) until cleared;
    // `count` limits it to that many requests.
    void set_outage(int status, long count);
    void clear_outage();
    Json fault_state() const;

  private:
    struct Outcome {
        int status = 200;
        std::string code;  // S3 error code when status >= 300
        std::string message;
    };
    void serve(const httplib::Request& req, httplib::Response& res);
    // Checks the signature and returns the request payload (aws-chunked bodies decoded).
    std::string authenticate(const httplib::Request& req, const std::string& bucket);

    ObjectStore& store_;
    Journal& journal_;
    CredentialLookup lookup_;
    mutable std::mutex mutex_;
    int outage_status_ = 0;
    long outage_count_ = -1;
};

// The parts listed in a CompleteMultipartUpload body: <Part> elements with <PartNumber> and
// <ETag> in any order; empty when the body is malformed. Read by plain search (a regular
// expression over a large body could exhaust the stack).
std::vector<PartRef> complete_parts(const std::string& xml);

// Thrown by the handlers: an S3 error reply.
struct S3Error : std::runtime_error {
    S3Error(int status, std::string code, const std::string& message)
        : std::runtime_error(message), status(status), code(std::move(code)) {}
    int status;
    std::string code;
};

}  // namespace kelvo::sim
