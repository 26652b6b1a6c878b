/*
 * Exposes the simulator's controls over HTTP, mapping paths to calls on the simulated sensors, the
 * journal, the server state and the object store. install registers every route on one HttpFront.
 * Each handler is wrapped in guarded, so a handler reports failure by throwing and success through
 * ok, reply_json or a content provider. The handlers that need state capture this and use its
 * members directly, so the ControlApi must outlive the server that holds the routes.
 */
#include "control_api.h"

#include <stdexcept>

#include "http_util.h"

namespace kelvo::sim {
namespace {

using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;

// Every control request: bad input is answered 400 with a message, never a crash.
Handler guarded(Handler fn) {
    // The catch clauses go from the particular to the general: HttpError brings its own status,
    // JSON errors and bad or out-of-range arguments become 400, and whatever else derives from
    // std::exception becomes 500. Moving the last clause up would turn the 400 answers into 500.
    return [fn = std::move(fn)](const httplib::Request& req, httplib::Response& res) {
        try {
            fn(req, res);
        } catch (const HttpError& e) {
            reply_error(res, e.status, e.what());
        } catch (const nlohmann::json::exception& e) {
            reply_error(res, 400, e.what());
        } catch (const std::invalid_argument& e) {
            reply_error(res, 400, e.what());
        } catch (const std::out_of_range& e) {
            reply_error(res, 400, e.what());
        } catch (const std::exception& e) {
            reply_error(res, 500, e.what());
        }
    };
}

Json body_map(const httplib::Request& req) {
    Json body = json_body(req);
    // A JSON null counts as an empty map, so the callers can look up fields without a check of
    // their own. Arrays, strings and numbers are refused.
    if (body.is_null()) return Json::object();
    if (!body.is_object()) throw HttpError(400, "body must be a JSON map");
    return body;
}

long query_long(const httplib::Request& req, const char* name, long fallback) {
    // Only an absent parameter gives the fallback; one that is present but empty is refused like
    // any other text that is not a number.
    if (!req.has_param(name)) return fallback;
    std::string v = req.get_param_value(name);
    try {
        size_t used = 0;
        long n = std::stol(v, &used);
        // stol stops at the first character it cannot use, so "12x" would pass as 12; comparing
        // the length read, 2 of 3, refuses it. The exception is caught just below and, like an
        // overflow, becomes a 400 that names the parameter.
        if (used != v.size()) throw std::invalid_argument(name);
        return n;
    } catch (const std::exception&) {
        throw HttpError(400, std::string(name) + " must be a number");
    }
}

void ok(httplib::Response& res) {
    // Success without data is still answered with a JSON map, {}, so a client can parse every such
    // answer the same way.
    reply_json(res, Json::object());
}

// An object's bytes with exactly the encoding its metadata names undone: "gzip" is a gzip
// file, "deflate" a zlib stream. Bytes in another form than their label fail (422), so a
// test sees an uploader that labels one form and stores another.
std::string decoded_object(const std::string& bytes, const std::string& content_encoding) {
    // The label is compared in lower case, so "GZIP" works too; the error messages keep it as it
    // was stored.
    std::string encoding = lower_text(content_encoding);
    try {
        if (encoding.empty() || encoding == "identity") return bytes;
        if (encoding == "gzip") return inflate_gzip(bytes);
        if (encoding == "deflate") return inflate_zlib(bytes);
    } catch (const std::exception& e) {
        throw HttpError(422, "object labelled Content-Encoding " + content_encoding +
                                 " does not decode as such: " + e.what());
    }
    // Reached for labels other than the ones above, including a list such as "gzip, deflate". It
    // stands outside the try, so its message is not wrapped in the one about failed decoding.
    throw HttpError(422, "cannot decode Content-Encoding " + content_encoding);
}

}  // namespace

void ControlApi::install(HttpFront& http) {
    // This list is written by hand and not derived from the routes, so a new route shows up here
    // only when it is added as well.
    http.Get("/", guarded([](const httplib::Request&, httplib::Response& res) {
                 reply_json(
                     res,
                     Json{{"service", "kelvo-sim control"},
                          {"endpoints",
                           {"GET /sensors", "GET /sensors/{id}", "GET|PUT /sensors/{id}/memory",
                            "POST /sensors/{id}/plug|unplug|reset|status|faults",
                            "DELETE /sensors/{id}/faults", "GET|DELETE /journal", "GET /server/db",
                            "POST /server/devices/{serial}", "POST /server/devices3/{mac32}",
                            "POST /server/status", "POST|DELETE /server/faults",
                            "GET|POST|DELETE /s3/faults", "GET /s3/objects", "GET|PUT /s3/object",
                            "GET /ftdi", "POST /ftdi/{serial}/{operation}"}}});
             }));

    http.Get("/sensors", guarded([this](const httplib::Request&, httplib::Response& res) {
                 reply_json(res, Json{{"sensors", sim_.list()}});
             }));
    // The pattern [^/]+ keeps the id to a single path segment, and req.matches[1] is that segment.
    // The same holds for the other sensor routes.
    http.Get("/sensors/([^/]+)",
             guarded([this](const httplib::Request& req, httplib::Response& res) {
                 reply_json(res, sim_.inspect(req.matches[1]));
             }));
    http.Get("/sensors/([^/]+)/memory",
             guarded([this](const httplib::Request& req, httplib::Response& res) {
                 reply_json(res, sim_.memory(req.matches[1]));
             }));
    // One handler serves both PUT and POST, so the two methods cannot drift apart.
    auto set_memory = guarded([this](const httplib::Request& req, httplib::Response& res) {
        sim_.set_memory(req.matches[1], body_map(req));
        ok(res);
    });
    http.Put("/sensors/([^/]+)/memory", set_memory);
    http.Post("/sensors/([^/]+)/memory", set_memory);
    http.Post("/sensors/([^/]+)/plug",
              guarded([this](const httplib::Request& req, httplib::Response& res) {
                  sim_.plug(req.matches[1]);
                  ok(res);
              }));
    http.Post("/sensors/([^/]+)/unplug",
              guarded([this](const httplib::Request& req, httplib::Response& res) {
                  Json body = body_map(req);
                  // -1 stands for no replug_after in the body. Since accepted values run from 0 to
                  // 3600, a given 0 stays distinct from a missing field.
                  double replug = -1.0;
                  if (body.contains("replug_after")) {
                      // The type is tested before the value is read, so a string gets this message
                      // and not the JSON library's own.
                      if (!body["replug_after"].is_number() ||
                          body["replug_after"].get<double>() < 0 ||
                          body["replug_after"].get<double>() > 3600)
                          throw HttpError(400, "replug_after must be 0 to 3600 seconds");
                      replug = body["replug_after"].get<double>();
                  }
                  sim_.unplug(req.matches[1], replug);
                  ok(res);
              }));
    // Without since the lines are asked for from 0. A caller can pass the seq it has reached to
    // read on from there.
    http.Get("/sensors/([^/]+)/heard",
             guarded([this](const httplib::Request& req, httplib::Response& res) {
                 reply_json(
                     res, Json{{"heard", sim_.heard(req.matches[1], query_long(req, "since", 0))}});
             }));
    http.Post("/sensors/([^/]+)/reset",
              guarded([this](const httplib::Request& req, httplib::Response& res) {
                  sim_.reset(req.matches[1]);
                  ok(res);
              }));
    http.Post("/sensors/([^/]+)/status",
              guarded([this](const httplib::Request& req, httplib::Response& res) {
                  sim_.patch_status(req.matches[1], body_map(req));
                  ok(res);
              }));
    // The fault description is handed on as it came; whatever the simulator throws about it is
    // turned into an error answer by guarded.
    http.Post("/sensors/([^/]+)/faults",
              guarded([this](const httplib::Request& req, httplib::Response& res) {
                  sim_.add_fault(req.matches[1], body_map(req));
                  ok(res);
              }));
    http.Delete("/sensors/([^/]+)/faults",
                guarded([this](const httplib::Request& req, httplib::Response& res) {
                    sim_.clear_faults(req.matches[1]);
                    ok(res);
                }));

    http.Get(
        "/journal", guarded([this](const httplib::Request& req, httplib::Response& res) {
            // Without a service parameter an empty string is passed on as the filter.
            std::string service = req.has_param("service") ? req.get_param_value("service") : "";
            reply_json(res,
                       Json{{"entries", journal_.entries(query_long(req, "since", 0), service)}});
        }));
    http.Delete("/journal", guarded([this](const httplib::Request&, httplib::Response& res) {
                    journal_.clear();
                    ok(res);
                }));

    http.Get("/server/db", guarded([this](const httplib::Request&, httplib::Response& res) {
                 reply_json(res, stats_.snapshot());
             }));
    // One route covers both kinds of device: matches[1] is "devices" or "devices3" and matches[2]
    // is the serial or MAC that follows.
    http.Post("/server/(devices|devices3)/([^/]+)",
              guarded([this](const httplib::Request& req, httplib::Response& res) {
                  // Only the exact value 1 asks for a replacement; replace=true or replace=0
                  // leaves it off.
                  bool replace = req.has_param("replace") && req.get_param_value("replace") == "1";
                  stats_.patch_device(req.matches[1], req.matches[2], body_map(req), replace);
                  ok(res);
              }));
    http.Post("/server/status",
              guarded([this](const httplib::Request& req, httplib::Response& res) {
                  stats_.set_status(body_map(req));
                  ok(res);
              }));
    http.Post("/server/faults",
              guarded([this](const httplib::Request& req, httplib::Response& res) {
                  stats_.add_fault(body_map(req));
                  ok(res);
              }));
    http.Get("/server/faults", guarded([this](const httplib::Request&, httplib::Response& res) {
                 reply_json(res, Json{{"faults", stats_.faults()}});
             }));
    http.Delete("/server/faults", guarded([this](const httplib::Request&, httplib::Response& res) {
                    stats_.clear_faults();
                    ok(res);
                }));

    http.Post("/s3/faults", guarded([this](const httplib::Request& req, httplib::Response& res) {
                  Json body = body_map(req);
                  // A fault that names no effect gets a status, so an empty body becomes
                  // {"status": 503}. One that names an effect, such as {"delay": 2}, is left alone
                  // and gets no status added.
                  if (!body.contains("status") && !body.contains("code") &&
                      !body.contains("delay") && !body.contains("drop") &&
                      !body.contains("truncate") && !body.contains("lose_answer"))
                      body["status"] = 503;  // a plain outage
                  s3_.add_fault(body);
                  ok(res);
              }));
    http.Get("/s3/faults", guarded([this](const httplib::Request&, httplib::Response& res) {
                 reply_json(res, Json{{"faults", s3_.faults()}});
             }));
    http.Delete("/s3/faults", guarded([this](const httplib::Request&, httplib::Response& res) {
                    s3_.clear_faults();
                    ok(res);
                }));
    // bucket and prefix are optional here; a missing one is passed to the store as an empty
    // string.
    http.Get("/s3/objects", guarded([this](const httplib::Request& req, httplib::Response& res) {
                 Json list = Json::array();
                 for (const auto& m :
                      store_.list(req.get_param_value("bucket"), req.get_param_value("prefix")))
                     list.push_back(m.to_json());
                 reply_json(res, Json{{"objects", list}});
             }));
    http.Get("/s3/uploads", guarded([this](const httplib::Request&, httplib::Response& res) {
                 reply_json(res, Json{{"uploads", store_.open_uploads()}});
             }));
    http.Get("/s3/object", guarded([this](const httplib::Request& req, httplib::Response& res) {
                 std::string bucket = req.get_param_value("bucket");
                 std::string key = req.get_param_value("key");
                 if (bucket.empty() || key.empty())
                     throw HttpError(400, "bucket and key are required");
                 ObjectMeta meta;
                 auto data = store_.get(bucket, key, meta);
                 if (!data) throw HttpError(404, "no object " + bucket + "/" + key);
                 std::string bytes = *data;
                 // By default the stored bytes are returned as they are. With decoded=1 the
                 // encoding is undone first, and a label that does not fit the bytes gives 422.
                 if (req.get_param_value("decoded") == "1")
                     bytes = decoded_object(bytes, meta.content_encoding);
                 // The stored metadata travels in X-Object headers. A real Content-Encoding header
                 // would describe this answer, and a client might then decode the bytes by itself.
                 // The ETag is that of the stored object, also when the body is decoded.
                 res.set_header("X-Object-Content-Type", meta.content_type);
                 res.set_header("X-Object-Content-Encoding", meta.content_encoding);
                 res.set_header("X-Object-ETag", meta.etag);
                 // The content provider is called after this handler has returned, so the bytes
                 // are held by a shared pointer that the lambda copies; a reference to the local
                 // string would dangle.
                 auto shared = std::make_shared<std::string>(std::move(bytes));
                 res.set_content_provider(
                     shared->size(), "application/octet-stream",
                     [shared](size_t offset, size_t length, httplib::DataSink& sink) {
                         sink.write(shared->data() + offset, length);
                         return true;
                     });
             }));
    http.Put("/s3/object", guarded([this](const httplib::Request& req, httplib::Response& res) {
                 std::string bucket = req.get_param_value("bucket");
                 std::string key = req.get_param_value("key");
                 // The bucket name is checked before the bucket is created, so a bad name leaves
                 // nothing behind in the store.
                 if (!ObjectStore::valid_bucket_name(bucket) || key.empty())
                     throw HttpError(400, "bucket and key are required");
                 // Done on each put, so a test can store an object without setting up its bucket
                 // first.
                 store_.create_bucket(bucket);
                 // The body is stored under the labels given, without checking that they match.
                 // This lets a test place an object whose label and bytes disagree, which a later
                 // read with decoded=1 answers with 422.
                 ObjectMeta meta = store_.put(bucket, key, req.body,
                                              req.get_header_value("X-Object-Content-Type"),
                                              req.get_header_value("X-Object-Content-Encoding"));
                 reply_json(res, meta.to_json());
             }));

    http.Get("/ftdi", guarded([this](const httplib::Request&, httplib::Response& res) {
                 reply_json(res, sim_.ftdi_devices());
             }));
    // The operation must consist of lower-case letters; a path with other characters in that place
    // does not match this route.
    http.Post("/ftdi/([^/]+)/([a-z]+)",
              guarded([this](const httplib::Request& req, httplib::Response& res) {
                  reply_json(res,
                             sim_.ftdi_operation(req.matches[1], req.matches[2], body_map(req)));
              }));

    // Throws instead of writing the answer itself, so that an unknown path gets the same form of
    // error as every other failure.
    auto unknown = guarded([](const httplib::Request& req, httplib::Response&) {
        throw HttpError(404, "no control endpoint " + original_method(req) + " " + req.path);
    });
    // These patterns match every path and must stay last: routes are tried in the order of
    // registration, so placed earlier they would hide the ones after them.
    http.Get(".*", unknown);
    http.Post(".*", unknown);
    http.Put(".*", unknown);
    http.Delete(".*", unknown);
    http.Patch(".*", unknown);
}

}  // namespace kelvo::sim
