// kelvo-sim's stats server and S3 endpoint as strict peers: deliberately wrong clients are
// refused and journaled, and faults hit exactly the call a test aims them at. Every request
// here is made by hand (raw HTTP, our own signatures), so each mistake is the test's choice.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <chrono>
#include <ctime>
#include <map>
#include <thread>

#include "kelvo_sim_fixture.h"
#include "sigv4.h"

using kelvo::Json;
using kelvo::testing::KelvoSim;
namespace sigv4 = kelvo::sim::sigv4;

namespace {

std::pair<std::string, int> host_port(const std::string& url) {
    size_t colon = url.rfind(':');
    return {"127.0.0.1", std::stoi(url.substr(colon + 1))};
}

// window_bits: 15 a zlib stream, 15 + 16 a gzip file, -15 bare deflate.
std::string deflate_as(const std::string& text, int window_bits) {
    z_stream zs{};
    deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, window_bits, 8, Z_DEFAULT_STRATEGY);
    std::string out(deflateBound(&zs, text.size()), '\0');
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
    zs.avail_in = static_cast<uInt>(text.size());
    zs.next_out = reinterpret_cast<Bytef*>(out.data());
    zs.avail_out = static_cast<uInt>(out.size());
    deflate(&zs, Z_FINISH);
    out.resize(zs.total_out);
    deflateEnd(&zs);
    return out;
}

struct Answer {
    int status = 0;  // 0: no answer (the connection closed)
    std::string body;
    httplib::Headers headers;
    Json json() const {
        try {
            return Json::parse(body);
        } catch (const std::exception&) {
            return nullptr;
        }
    }
};

Answer send(const std::string& url, const std::string& method, const std::string& path,
            const std::string& body = {}, const httplib::Headers& headers = {}) {
    auto [host, port] = host_port(url);
    httplib::Client client(host, port);
    client.set_read_timeout(30);
    httplib::Request req;
    req.method = method;
    req.path = path;
    req.headers = headers;
    req.body = body;
    auto res = client.send(req);
    Answer a;
    if (!res) return a;
    a.status = res->status;
    a.body = res->body;
    a.headers = res->headers;
    return a;
}

// A stats server call as the application makes it: JSON, compressed with zlib under
// "Content-Encoding: gzip" when that is shorter.
Answer call(const KelvoSim& sim, const std::string& method, const std::string& path,
            const Json& body) {
    std::string text = body.dump();
    std::string packed = deflate_as(text, 15);
    httplib::Headers headers{{"Content-Type", "application/json"}};
    if (packed.size() < text.size()) {
        headers.emplace("Content-Encoding", "gzip");
        text = packed;
    }
    return send(sim.server_url(), method, path, text, headers);
}

// The last journal entry of a service for a path.
Json last_entry(const KelvoSim& sim, const std::string& service, const std::string& path) {
    Json found;
    for (const auto& e : sim.journal(service)) {
        if (e["path"] == path) found = e;
    }
    return found;
}

// Requests signed with AWS Signature V4 (the simulator's own primitives, checked against
// AWS's published examples in sigv4_test.cpp).
class Signer {
  public:
    Signer(std::string url, std::string key, std::string secret, std::string region)
        : url_(std::move(url)),
          key_(std::move(key)),
          secret_(std::move(secret)),
          region_(std::move(region)) {}

    // `query` in canonical form (sorted, encoded).
    Answer operator()(const std::string& method, const std::string& path,
                      const std::string& query = {}, const std::string& body = {},
                      httplib::Headers extra = {}) const {
        std::time_t t = std::time(nullptr);
        std::tm tm{};
        gmtime_r(&t, &tm);
        char stamp[32];
        std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &tm);
        std::string date(stamp, 8);
        std::string hash = sigv4::sha256_hex(body);
        std::string host = url_.substr(url_.find("//") + 2);
        std::map<std::string, std::string> signed_headers{
            {"host", host}, {"x-amz-content-sha256", hash}, {"x-amz-date", stamp}};
        sigv4::Request r;
        r.method = method;
        r.raw_path = path;
        r.raw_query = query;
        r.header = [&](const std::string& name) -> std::optional<std::vector<std::string>> {
            auto it = signed_headers.find(name);
            if (it == signed_headers.end()) return std::nullopt;
            return std::vector<std::string>{it->second};
        };
        std::vector<std::string> names{"host", "x-amz-content-sha256", "x-amz-date"};
        std::string canonical = sigv4::canonical_request(r, names, hash);
        std::string scope = date + "/" + region_ + "/s3/aws4_request";
        std::string signature = sigv4::signature(sigv4::signing_key(secret_, date, region_, "s3"),
                                                 sigv4::string_to_sign(stamp, scope, canonical));
        extra.emplace("x-amz-content-sha256", hash);
        extra.emplace("x-amz-date", stamp);
        extra.emplace(
            "Authorization",
            "AWS4-HMAC-SHA256 Credential=" + key_ + "/" + scope +
                ", SignedHeaders=host;x-amz-content-sha256;x-amz-date, Signature=" + signature);
        return send(url_, method, path + (query.empty() ? "" : "?" + query), body, extra);
    }

  private:
    std::string url_, key_, secret_, region_;
};

Signer signer_for(const KelvoSim& sim, const std::string& region = {}) {
    Json c = sim.request("server", "GET", "/s3/uploadcredentials", "{}").json;
    return Signer(sim.s3_url(), c["accesskey"], c["secretkey"],
                  region.empty() ? c["region"].get<std::string>() : region);
}

std::string xml_element(const std::string& xml, const std::string& name) {
    size_t open = xml.find("<" + name + ">");
    size_t close = xml.find("</" + name + ">");
    if (open == std::string::npos || close == std::string::npos) return {};
    return xml.substr(open + name.size() + 2, close - open - name.size() - 2);
}

}  // namespace

// Under "Content-Encoding: gzip" the application sends a zlib stream. A client that sends a
// gzip file, bare deflate, or another label is refused, and the journal says what arrived.
TEST(KelvoSimStatsServer, OnlyAZlibStreamPassesUnderContentEncodingGzip) {
    KelvoSim sim;
    const std::string text =
        R"({"kelvosync_version": "5.1.14", "padding": ")" + std::string(200, 'x') + "\"}";
    struct Case {
        const char* what;
        std::string bytes;
        const char* encoding;  // nullptr: no Content-Encoding
        int status;
        const char* form;
    };
    const Case cases[] = {
        {"zlib stream", deflate_as(text, 15), "gzip", 200, "zlib"},
        {"plain text", text, nullptr, 200, "plain"},
        {"gzip file", deflate_as(text, 15 + 16), "gzip", 400, "gzip"},
        {"bare deflate", deflate_as(text, -15), "gzip", 400, "raw deflate"},
        {"zlib stream labelled deflate", deflate_as(text, 15), "deflate", 415, "zlib"},
        {"bytes that do not inflate", "\x78\x9c garbage", "gzip", 400, "undecodable"},
    };
    for (const auto& c : cases) {
        httplib::Headers headers{{"Content-Type", "application/json"}};
        if (c.encoding) headers.emplace("Content-Encoding", c.encoding);
        Answer a =
            send(sim.server_url(), "GET", "/kelvosync/check_status_version", c.bytes, headers);
        EXPECT_EQ(a.status, c.status) << c.what << ": " << a.body;
        Json e = last_entry(sim, "server", "/kelvosync/check_status_version");
        EXPECT_EQ(e["body_form"], c.form) << c.what;
        EXPECT_EQ(e["headers"].value("content-encoding", ""), c.encoding ? c.encoding : "")
            << c.what;
        EXPECT_EQ(e["headers"]["content-type"], "application/json");
        EXPECT_EQ(e.contains("protocol_error"), c.status != 200) << c.what << ": " << e.dump();
        if (c.status == 400 && std::string(c.form) != "undecodable") {
            EXPECT_EQ(e["body"]["kelvosync_version"], "5.1.14") << "the journal decodes anyway";
        }
    }
    // The size rule: compressed only when shorter. Both ways of breaking it are noted.
    send(sim.server_url(), "GET", "/kelvosync/check_status_version", text,
         {{"Content-Type", "application/json"}});
    EXPECT_TRUE(last_entry(sim, "server", "/kelvosync/check_status_version")
                    .contains("compression_rule_broken"));
    call(sim, "GET", "/kelvosync/check_status_version", {{"kelvosync_version", "5.1.14"}});
    EXPECT_FALSE(last_entry(sim, "server", "/kelvosync/check_status_version")
                     .contains("compression_rule_broken"));
}

// Every member a call needs, in the JSON type the application sends; anything else is a
// client mistake (400) with a protocol error in the journal.
TEST(KelvoSimStatsServer, MissingOrMistypedMembersAreRefused) {
    KelvoSim sim;
    const long long mac32 = std::stoll(sim.inspect("kelvo3")["mac32"].get<std::string>());
    ASSERT_GT(mac32, 2147483647LL);  // the default world's address does not fit an int32
    const Json meta2 = {{"serial", "2200417"}, {"chunksize_upload", 1000}};
    const Json meta3 = {{"dev", Json::object()}, {"srv", Json::object()}, {"s3", Json::object()}};
    struct Case {
        const char* method;
        const char* path;
        Json body;
        int status;
    };
    const Case cases[] = {
        {"GET", "/kelvosync/check_status_version", Json::object(), 400},
        {"GET", "/kelvosync/check_status_version", {{"kelvosync_version", 5114}}, 400},
        {"GET", "/kelvosync/check_status_version", {{"kelvosync_version", "5.1.14"}}, 200},
        {"GET", "/kelvo/devicedic", {{"deviceserials", Json::array({2200417})}}, 400},
        {"GET", "/kelvo/devicedic", {{"deviceserials", "2200417"}}, 400},
        {"GET", "/kelvo/devicedic", {{"deviceserials", Json::array()}}, 400},
        {"GET", "/kelvo/devicedic", {{"deviceserials", Json::array({"2200417"})}}, 200},
        {"GET", "/kelvo3/devicedic", {{"mac32", std::to_string(mac32)}}, 400},
        {"GET", "/kelvo3/devicedic", {{"mac32", mac32 - 4294967296LL}}, 400},  // int32 wrap
        {"GET", "/kelvo3/devicedic", {{"mac32", static_cast<double>(mac32) + 0.5}}, 400},
        {"GET", "/kelvo3/devicedic", Json::object(), 400},
        {"GET", "/kelvo3/devicedic", {{"mac32", mac32}}, 200},
        {"GET", "/kelvo/fw", {{"appsha", "78"}}, 400},
        {"GET", "/kelvo/fw", {{"appsha", 78}}, 200},
        // Owner 42 has a second-generation sensor: numchunks and meta.
        {"POST", "/api/chunkgroups", {{"user", 42}, {"meta", meta2}}, 400},
        {"POST", "/api/chunkgroups", {{"user", 42}, {"numchunks", 5}}, 400},
        {"POST", "/api/chunkgroups", {{"user", 42}, {"numchunks", "5"}, {"meta", meta2}}, 400},
        {"POST", "/api/chunkgroups", {{"user", 42}, {"numchunks", 5}, {"meta", "x"}}, 400},
        {"POST", "/api/chunkgroups", {{"user", 42}, {"numchunks", 5}, {"meta", meta2}}, 201},
        // Owner 41: first generation, numchunks only. Owner 43: third generation, meta.
        {"POST", "/api/chunkgroups", {{"user", 41}}, 400},
        {"POST", "/api/chunkgroups", {{"user", 41}, {"numchunks", 1}}, 201},
        {"POST", "/api/chunkgroups", {{"user", 43}}, 400},
        {"POST", "/api/chunkgroups", {{"user", 43}, {"meta", meta3}}, 201},
        {"POST", "/api/chunkgroups", {{"numchunks", 1}, {"meta", meta3}}, 400},
        {"POST", "/kelvo/create_gpssessionsfromdates", {{"user", 42}}, 400},
        {"POST",
         "/kelvo/create_gpssessionsfromdates",
         {{"user", 42}, {"dates", Json::array({"2026-12-14"})}},
         400},
        {"POST", "/kelvo/gpsduploadcomplete", {{"user", 42}}, 400},
    };
    for (const auto& c : cases) {
        Answer a = call(sim, c.method, c.path, c.body);
        EXPECT_EQ(a.status, c.status) << c.path << " " << c.body.dump() << ": " << a.body;
        Json e = last_entry(sim, "server", c.path);
        EXPECT_EQ(e.contains("protocol_error"), c.status >= 400)
            << c.path << " " << c.body.dump() << ": " << e.dump();
    }
    // The accepted chunk-group calls, by the generation their owner's sensors have.
    std::vector<int> generations;
    for (const auto& e : sim.journal("server")) {
        if (e["path"] == "/api/chunkgroups" && e["status"] == 201)
            generations.push_back(e["generation"].get<int>());
    }
    EXPECT_EQ(generations, (std::vector<int>{2, 1, 3}));
}

// The upload-complete calls name an object; the server answers 200 only when it is in the
// bucket it issued, unless the world asks for a lenient server.
TEST(KelvoSimStatsServer, UploadCompleteNeedsTheObjectInTheIssuedBucket) {
    KelvoSim sim;
    const std::string key = "gpsd.42.2026_12_14_18-00-00.upload.json.gz";
    const std::string other = "t3.43.2026_12_14_18-00-00.upload.gz";
    for (const char* path : {"/kelvo/gpsduploadcomplete", "/kelvo3/uploadcomplete"}) {
        Answer a = call(sim, "POST", path, {{"user", 42}, {"s3filename", key}});
        EXPECT_EQ(a.status, 404) << path;
        EXPECT_TRUE(last_entry(sim, "server", path).contains("protocol_error"));
    }
    // Present in another bucket only: still not there.
    auto put = [&](const std::string& bucket, const std::string& name) {
        return send(
            sim.control_url(), "PUT", "/s3/object?bucket=" + bucket + "&key=" + name,
            deflate_as("{}", 15 + 16),
            {{"X-Object-Content-Encoding", "gzip"}, {"X-Object-Content-Type", "application/json"}});
    };
    ASSERT_EQ(put("other-bucket", other).status, 200);
    EXPECT_EQ(
        call(sim, "POST", "/kelvo3/uploadcomplete", {{"user", 43}, {"s3filename", other}}).status,
        404);
    ASSERT_EQ(put("kelvo-uploads", key).status, 200);
    EXPECT_EQ(
        call(sim, "POST", "/kelvo/gpsduploadcomplete", {{"user", 42}, {"s3filename", key}}).status,
        200);
    Json e = last_entry(sim, "server", "/kelvo/gpsduploadcomplete");
    EXPECT_EQ(e["object"]["content_encoding"], "gzip");
    EXPECT_EQ(e["object"]["content_type"], "application/json");

    sim.control_post("/server/status", {{"uploadcomplete_checks_object", false}});
    EXPECT_EQ(
        call(sim, "POST", "/kelvo3/uploadcomplete", {{"user", 43}, {"s3filename", other}}).status,
        200);
    EXPECT_EQ(last_entry(sim, "server", "/kelvo3/uploadcomplete")["object_found"], false);

    // The same leniency as a world option.
    Json world = KelvoSim::default_world();
    world["server"]["uploadcomplete_checks_object"] = false;
    world["sensors"] = Json::array();
    KelvoSim lenient({.world = world});
    EXPECT_EQ(
        call(lenient, "POST", "/kelvo/gpsduploadcomplete", {{"user", 42}, {"s3filename", key}})
            .status,
        200);
}

// The journal masks secrets by member name; an entry that carried one of the world's secrets,
// under any name, says so before masking.
TEST(KelvoSimStatsServer, AnEntryThatCarriedAWorldSecretSaysSoUnderAnyName) {
    KelvoSim sim;
    const std::string secretkey = "kelvo-sim/secret/0000000000000000000001";
    struct Case {
        Json body;
        Json carried;  // null: none
    };
    const std::vector<Case> cases{
        {{{"user", 43}, {"meta", {{"s3", {{"secretkey", secretkey}}}}}},
         Json::array({"server/credentials/secretkey"})},
        {{{"user", 43}, {"meta", {{"note", "key " + secretkey}}}},
         Json::array({"server/credentials/secretkey"})},
        {{{"user", 43}, {"meta", {{"wifi", "club-wifi-1"}}}},
         Json::array({"sensors/1/wifiaps/0/password"})},
        {{{"user", 43}, {"meta", {{"s3", Json::object()}}}}, Json()},
    };
    for (const Case& c : cases) {
        call(sim, "POST", "/api/chunkgroups", c.body);
        const Json e = last_entry(sim, "server", "/api/chunkgroups");
        EXPECT_EQ(e.value("carried_secret", Json()), c.carried) << c.body.dump();
    }
    // Under a secret's name it is masked: only the mark tells it was there.
    call(sim, "POST", "/api/chunkgroups", cases[0].body);
    EXPECT_EQ(last_entry(sim, "server", "/api/chunkgroups")["body"]["meta"]["s3"]["secretkey"],
              "***");
}

// Stats server faults aimed at one path: replies that are not JSON, maps that lack a member
// (credentials without a region) or hold a mistyped one, and connections dropped unanswered.
TEST(KelvoSimStatsServer, MalformedRepliesAndDroppedConnectionsPerPath) {
    KelvoSim sim;
    sim.control_post("/server/faults",
                     {{"path", "/s3/uploadcredentials"}, {"omit", {"region"}}, {"count", 1}});
    Json creds = call(sim, "GET", "/s3/uploadcredentials", Json::object()).json();
    EXPECT_TRUE(creds.contains("accesskey"));
    EXPECT_FALSE(creds.contains("region"));
    EXPECT_TRUE(
        call(sim, "GET", "/s3/uploadcredentials", Json::object()).json().contains("region"));

    sim.control_post("/server/faults", {{"path", "/time/stamp"}, {"reply", "not_json"}});
    Answer stamp = send(sim.server_url(), "GET", "/time/stamp");
    EXPECT_EQ(stamp.status, 200);
    EXPECT_TRUE(stamp.json().is_null()) << stamp.body;
    // Other paths are untouched.
    EXPECT_EQ(call(sim, "GET", "/kelvosync/check_status_version", {{"kelvosync_version", "5.1.14"}})
                  .json()
                  .size(),
              2u);
    sim.control_delete("/server/faults");

    sim.control_post("/server/faults",
                     {{"path", "/time/stamp"}, {"merge", {{"stamp", "soon"}}}, {"count", 1}});
    EXPECT_EQ(send(sim.server_url(), "GET", "/time/stamp").json()["stamp"], "soon");

    sim.control_post(
        "/server/faults",
        {{"path", "/kelvo3/devicedic"}, {"method", "GET"}, {"drop", true}, {"count", 1}});
    // The faults still waiting, with what is left of their counts.
    const Json waiting = sim.control_get("/server/faults")["faults"];
    ASSERT_EQ(waiting.size(), 1u);
    EXPECT_EQ(waiting[0]["path"], "/kelvo3/devicedic");
    EXPECT_EQ(waiting[0]["method"], "GET");
    EXPECT_EQ(waiting[0]["count"], 1);
    const long long mac32 = std::stoll(sim.inspect("kelvo3")["mac32"].get<std::string>());
    EXPECT_EQ(call(sim, "GET", "/kelvo3/devicedic", {{"mac32", mac32}}).status, 0);
    EXPECT_EQ(last_entry(sim, "server", "/kelvo3/devicedic")["dropped"], true);
    EXPECT_EQ(call(sim, "GET", "/kelvo3/devicedic", {{"mac32", mac32}}).status, 200);
    EXPECT_EQ(sim.control_get("/server/faults")["faults"], Json::array());

    for (const Json& bad :
         {Json{{"path", "/x"}, {"reply", "html"}}, Json{{"path", "/x"}, {"omit", "region"}},
          Json{{"path", "/x"}, {"colour", "red"}}})
        EXPECT_EQ(sim.request("control", "POST", "/server/faults", bad.dump()).status, 400)
            << bad.dump();
}

// The S3 endpoint serves the bucket the stats server issued and nothing else, and answers a
// request signed for the wrong region as S3 does: with the bucket's region.
TEST(KelvoSimS3, OnlyTheIssuedBucketInItsRegion) {
    KelvoSim sim;
    Signer s3 = signer_for(sim);
    EXPECT_EQ(s3("PUT", "/kelvo-uploads/a.json", {}, "{}").status, 200);
    Answer other = s3("PUT", "/other-bucket/a.json", {}, "{}");
    EXPECT_EQ(other.status, 403);
    EXPECT_EQ(xml_element(other.body, "Code"), "AccessDenied");
    EXPECT_TRUE(last_entry(sim, "s3", "/other-bucket/a.json").contains("protocol_error"));
    EXPECT_EQ(s3("GET", "/other-bucket", "list-type=2").status, 403);

    Json region = sim.control_get("/server/db")["credentials"]["region"];
    ASSERT_NE(region, "us-west-2");  // the default world's bucket is not in the default region
    Answer wrong = signer_for(sim, "us-west-2")("GET", "/kelvo-uploads/a.json");
    EXPECT_EQ(wrong.status, 400);
    EXPECT_EQ(xml_element(wrong.body, "Code"), "AuthorizationHeaderMalformed");
    EXPECT_EQ(xml_element(wrong.body, "Region"), region);
    EXPECT_EQ(
        std::string(httplib::detail::get_header_value(wrong.headers, "x-amz-bucket-region", 0, "")),
        region);
}

// S3 faults aimed at an operation and a part number: the error codes a client must handle,
// a delay, a connection dropped unanswered, a download cut short.
TEST(KelvoSimS3, FaultsHitTheAimedOperationAndPart) {
    KelvoSim sim;
    Signer s3 = signer_for(sim);
    struct Code {
        const char* code;
        int status;
    };
    for (const Code& c : {Code{"SlowDown", 503}, Code{"RequestTimeout", 400},
                          Code{"AccessDenied", 403}, Code{"ExpiredToken", 400}}) {
        sim.control_post("/s3/faults",
                         {{"operation", "PutObject"}, {"code", c.code}, {"count", 1}});
        EXPECT_EQ(s3("HEAD", "/kelvo-uploads/mga_ano.ubx.z").status, 200) << "other operation";
        Answer a = s3("PUT", "/kelvo-uploads/f.json", {}, "{}");
        EXPECT_EQ(a.status, c.status) << c.code;
        EXPECT_EQ(xml_element(a.body, "Code"), c.code);
        EXPECT_EQ(last_entry(sim, "s3", "/kelvo-uploads/f.json")["fault"], c.code);
        EXPECT_EQ(s3("PUT", "/kelvo-uploads/f.json", {}, "{}").status, 200) << "count 1";
    }

    // A multipart upload whose second part is refused once.
    Answer created = s3("POST", "/kelvo-uploads/big.bin", "uploads=");
    ASSERT_EQ(created.status, 200) << created.body;
    const std::string id = xml_element(created.body, "UploadId");
    const std::string part(5 * 1024 * 1024, 'p');
    sim.control_post(
        "/s3/faults",
        {{"operation", "UploadPart"}, {"part", 2}, {"code", "SlowDown"}, {"count", 1}});
    auto upload = [&](int n, const std::string& bytes) {
        return s3("PUT", "/kelvo-uploads/big.bin",
                  "partNumber=" + std::to_string(n) + "&uploadId=" + id, bytes);
    };
    Answer p1 = upload(1, part);
    EXPECT_EQ(p1.status, 200);
    EXPECT_EQ(upload(2, "tail").status, 503);
    Answer p2 = upload(2, "tail");
    EXPECT_EQ(p2.status, 200);

    // The completion: delayed, then its connection dropped; the repeat succeeds.
    sim.control_post(
        "/s3/faults",
        {{"operation", "CompleteMultipartUpload"}, {"delay", 0.3}, {"drop", true}, {"count", 1}});
    auto etag = [](const Answer& a) {
        return std::string(httplib::detail::get_header_value(a.headers, "ETag", 0, ""));
    };
    const std::string xml = "<CompleteMultipartUpload><Part><PartNumber>1</PartNumber><ETag>" +
                            etag(p1) + "</ETag></Part><Part><PartNumber>2</PartNumber><ETag>" +
                            etag(p2) + "</ETag></Part></CompleteMultipartUpload>";
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(s3("POST", "/kelvo-uploads/big.bin", "uploadId=" + id, xml).status, 0);
    EXPECT_GE(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), 0.3);
    Json dropped = last_entry(sim, "s3", "/kelvo-uploads/big.bin");
    EXPECT_EQ(dropped["dropped"], true);
    EXPECT_EQ(dropped["operation"], "CompleteMultipartUpload");
    EXPECT_EQ(s3("POST", "/kelvo-uploads/big.bin", "uploadId=" + id, xml).status, 200);

    // A download that stops after 100 of its bytes.
    sim.control_post(
        "/s3/faults",
        {{"operation", "GetObject"}, {"key", "big.bin"}, {"truncate", 100}, {"count", 1}});
    Answer cut = s3("GET", "/kelvo-uploads/big.bin");
    EXPECT_TRUE(cut.status == 0 || cut.body.size() < part.size()) << cut.status;
    EXPECT_EQ(s3("GET", "/kelvo-uploads/big.bin").body.size(), part.size() + 4);

    // An answer lost after the work was done: the object is there although the client heard
    // nothing.
    sim.control_post("/s3/faults",
                     {{"operation", "PutObject"}, {"lose_answer", true}, {"count", 1}});
    EXPECT_EQ(s3("PUT", "/kelvo-uploads/lost.json", {}, "{\"a\":1}").status, 0);
    Json lost = last_entry(sim, "s3", "/kelvo-uploads/lost.json");
    EXPECT_EQ(lost["answer_lost"], true);
    EXPECT_EQ(lost["dropped"], true);
    EXPECT_EQ(s3("GET", "/kelvo-uploads/lost.json").body, "{\"a\":1}");

    // The old outage form still works; bad faults are refused.
    sim.control_post("/s3/faults", {{"status", 503}, {"count", 1}});
    EXPECT_EQ(xml_element(s3("GET", "/kelvo-uploads/big.bin").body, "Code"), "ServiceUnavailable");
    for (const Json& bad : {Json{{"operation", "Teleport"}}, Json{{"code", "Mystery"}},
                            Json{{"operation", "PutObject"}, {"part", 2}, {"code", "SlowDown"}},
                            Json{{"operation", "PutObject"}, {"truncate", 5}},
                            Json{{"lose_answer", true}, {"drop", true}}})
        EXPECT_EQ(sim.request("control", "POST", "/s3/faults", bad.dump()).status, 400)
            << bad.dump();
}

// A part whose body never arrives whole leaves a journal entry, both when the client closes
// the connection and when it falls silent past the server's read time-out.
TEST(KelvoSimS3, IncompleteBodiesAreJournaled) {
    KelvoSim sim;
    auto [host, port] = host_port(sim.s3_url());
    auto send_part_of = [port = port](const std::string& path, bool close_early) {
        int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<uint16_t>(port));
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return false;
        std::string request =
            "PUT " + path + " HTTP/1.1\r\nHost: x\r\nContent-Length: 5000\r\n\r\n";
        request += std::string(1200, 'b');
        ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
        if (!close_early) {
            char buf[256];
            while (::recv(fd, buf, sizeof buf, 0) > 0) {
            }  // the server gives up and closes
        }
        ::close(fd);
        return true;
    };
    auto entry_for = [&](const std::string& path) {
        Json found;
        for (int i = 0; i < 300 && found.is_null(); ++i) {
            found = last_entry(sim, "s3", path);
            if (found.is_null()) std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return found;
    };
    ASSERT_TRUE(send_part_of("/kelvo-uploads/closed.bin?partNumber=1&uploadId=7", true));
    Json closed = entry_for("/kelvo-uploads/closed.bin");
    ASSERT_FALSE(closed.is_null());
    EXPECT_EQ(closed["incomplete_body"]["expected"], 5000);
    EXPECT_EQ(closed["incomplete_body"]["received"], 1200);
    EXPECT_EQ(closed["incomplete_body"]["reason"], "closed");
    EXPECT_EQ(closed["query"], "partNumber=1&uploadId=7");

    ASSERT_TRUE(send_part_of("/kelvo-uploads/silent.bin", false));
    Json silent = entry_for("/kelvo-uploads/silent.bin");
    ASSERT_FALSE(silent.is_null());
    EXPECT_EQ(silent["incomplete_body"]["reason"], "timeout");
}

// The control API's decoded view of an object undoes exactly the encoding the object is
// labelled with, so an uploader whose label and bytes disagree is caught.
TEST(KelvoSimS3, DecodedObjectsFollowTheirLabel) {
    KelvoSim sim;
    const std::string text = R"({"gpss": "aGVsbG8K\n", "user": 42})";
    struct Case {
        std::string bytes;
        const char* encoding;
        int status;
    };
    const Case cases[] = {
        {deflate_as(text, 15 + 16), "gzip", 200},
        {deflate_as(text, 15), "deflate", 200},
        {text, "", 200},
        {deflate_as(text, 15), "gzip", 422},          // a zlib stream labelled gzip
        {deflate_as(text, 15 + 16), "deflate", 422},  // a gzip file labelled deflate
        {deflate_as(text, -15), "deflate", 422},      // bare deflate
        {deflate_as(text, 15), "br", 422},
    };
    for (const auto& c : cases) {
        const std::string where = "/s3/object?bucket=kelvo-uploads&key=o.json";
        ASSERT_EQ(send(sim.control_url(), "PUT", where, c.bytes,
                       {{"X-Object-Content-Encoding", c.encoding}})
                      .status,
                  200);
        Answer a = send(sim.control_url(), "GET", where + "&decoded=1");
        EXPECT_EQ(a.status, c.status) << c.encoding << ": " << a.body;
        if (c.status == 200) {
            EXPECT_EQ(a.body, text) << c.encoding;
        }
        EXPECT_EQ(send(sim.control_url(), "GET", where).body, c.bytes) << "stored as sent";
    }
}
