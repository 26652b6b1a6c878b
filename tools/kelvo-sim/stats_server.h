#pragma once
// The stats server: every endpoint the application calls, answered from the world's
// database, each request journaled. A strict peer: bodies must come in the client's
// encoding (a zlib stream under "Content-Encoding: gzip") with every member the call
// needs, in its JSON type; a client mistake gets 4xx and a `protocol_error` in the journal.
// Faults on demand: error codes, slow replies, malformed replies, dropped connections.
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "http_front.h"
#include "journal.h"
#include "object_store.h"
#include "server_db.h"

namespace kelvo::sim {

class StatsServer {
  public:
    using ObjectProbe =
        std::function<std::optional<ObjectMeta>(const std::string& bucket, const std::string& key)>;

    StatsServer(ServerDb db, Journal& journal, ObjectProbe object_exists);

    void install(HttpFront& http);

    // Credentials the server has issued (for the S3 endpoint's signature check).
    Credentials credentials() const;
    // The firmware id of the page image equal to `image`, if any.
    std::optional<std::string> match_firmware(const std::string& image) const;
    // The fwid of the partition image that `image` holds; both are compared padded with
    // zero bytes to whole 4096-byte blocks.
    std::optional<std::string> match_partition(const std::string& image) const;

    // Control: inspection and run-time changes. All throw HttpError on bad input.
    Json snapshot() const;
    void patch_device(const std::string& table, const std::string& key, const Json& patch,
                      bool replace);
    void set_status(const Json& body);
    void add_fault(const Json& body);
    void clear_faults();
    // The faults still waiting, each with its path, method and remaining count (-1: until
    // cleared).
    Json faults() const;

  private:
    struct Fault {
        std::string path;    // "*" for every path
        std::string method;  // empty for every method
        int status = 0;      // 0: no forced status
        std::string body;
        double delay = 0.0;
        bool drop = false;              // close the connection without an answer
        bool not_json = false;          // the answer's body is not JSON
        std::vector<std::string> omit;  // members left out of the answer's map
        Json merge;                     // JSON merge patch applied to the answer's map
        long count = -1;                // remaining requests; -1: until cleared
    };
    struct Reply {
        int status = 200;
        std::string body;
        std::string content_type = "application/json";
        Json journal_extra = Json::object();
    };
    using Handler = std::function<Reply(const httplib::Request&, const Json& body)>;

    void route(HttpFront& http, const std::string& method, const std::string& pattern,
               Handler handler);
    void serve(const httplib::Request& req, httplib::Response& res, const std::string& method,
               const Handler& h);
    bool take_fault(const std::string& method, const std::string& path, Fault& out);
    static void apply_reply_fault(const Fault& fault, Reply& reply);

    Reply checkserver(const httplib::Request&, const Json&);
    Reply check_status_version(const httplib::Request&, const Json&);
    Reply timestamp(const httplib::Request&, const Json&);
    Reply devicedic(const httplib::Request&, const Json&);
    Reply devicedic3(const httplib::Request&, const Json&);
    Reply gpssessions(const httplib::Request&, const Json&);
    Reply chunkgroups(const httplib::Request&, const Json&);
    Reply uploadcredentials(const httplib::Request&, const Json&);
    Reply uploadcomplete(const httplib::Request&, const Json&);
    Reply firmware(const httplib::Request&, const Json&);
    Reply partition(const httplib::Request&, const Json&);
    Reply applogin(const httplib::Request&, const Json&);
    Reply newserial(const httplib::Request&, const Json&);
    Reply postdatauser(const httplib::Request&, const Json&);

    // The generations whose sensors the owner `user` has in the database (all when none).
    std::vector<int> generations_of_owner(const Json& user) const;

    mutable std::mutex mutex_;
    ServerDb db_;
    Journal& journal_;
    ObjectProbe object_exists_;
    std::vector<Fault> faults_;
};

// User name and password of a Basic authorization header; false when there is none.
bool basic_credentials(const httplib::Request& req, std::string& user, std::string& password);
// Member `key` of a JSON map as text (numbers in decimal); empty when absent or not scalar.
std::string member_text(const Json& map, const std::string& key);
// The request headers as the client sent them, for the journal (secrets masked).
Json journal_headers(const httplib::Request& req);

}  // namespace kelvo::sim
