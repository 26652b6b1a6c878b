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

    // Faults aimed at an operation (and an upload part, an object key): an S3 error answer,
    // a delay, a dropped connection, a download cut short. See README.md for the members.
    // Throws HttpError 400 on a malformed request.
    void add_fault(const Json& request);
    void clear_faults();
    Json faults() const;

  private:
    struct Fault {
        std::string operation = "*";  // S3 operation name ("PutObject", "UploadPart", ...)
        int part = 0;                 // UploadPart: only this part number (0: any)
        std::string key;              // only this object key (empty: any)
        int status = 0;               // with `code`: the error answer
        std::string code;
        std::string message;
        double delay = 0.0;  // seconds before the answer
        bool drop = false;   // the connection closes without an answer
        // The request is carried out (object stored, part kept, upload completed), then the
        // connection closes without the answer.
        bool lose_answer = false;
        long truncate = -1;  // GetObject: the body stops after this many bytes
        long count = -1;     // remaining requests; -1: until cleared
        Json to_json() const;
    };
    void serve(const httplib::Request& req, httplib::Response& res);
    // Checks the signature and returns the request payload (aws-chunked bodies decoded);
    // `issued_bucket` is the bucket the credentials were issued for.
    std::string authenticate(const httplib::Request& req, std::string& issued_bucket);
    std::optional<Fault> take_fault(const std::string& operation, int part, const std::string& key);

    ObjectStore& store_;
    Journal& journal_;
    CredentialLookup lookup_;
    mutable std::mutex mutex_;
    std::vector<Fault> faults_;
};

// The S3 operation a request asks for ("PutObject", "UploadPart", "GetObject", ...).
std::string s3_operation(const std::string& method, const std::string& key,
                         const std::string& raw_query);
// The HTTP status S3 answers with an error code (0 when the code is not known here).
int s3_error_status(const std::string& code);

// The parts listed in a CompleteMultipartUpload body: <Part> elements with <PartNumber> and
// <ETag> in any order; empty when the body is malformed. Read by plain search (a regular
// expression over a large body could exhaust the stack).
std::vector<PartRef> complete_parts(const std::string& xml);

// Thrown by the handlers: an S3 error reply.
struct S3Error : std::runtime_error {
    S3Error(int status, std::string code, const std::string& message, std::string region = {})
        : std::runtime_error(message),
          status(status),
          code(std::move(code)),
          region(std::move(region)) {}
    int status;
    std::string code;
    std::string region;  // the bucket's region, for a request signed for another one
};

}  // namespace kelvo::sim
