/*
 * Turns a JSON world description into a World that is ready to simulate. load_world hands the
 * "server" part to load_server, which fills the database and gathers bucket names and starting
 * objects, and then builds the sensors one by one. A sensor may carry a "server" entry of its own,
 * which its generation files into that same database, so the server part has to be loaded first.
 * default_world returns a description rather than a World, and it must pass through load_world
 * like any other.
 */
#include "world.h"

#include <set>
#include <stdexcept>

#include "firmware_images.h"
#include "http_util.h"
#include "generations.h"
#include "object_store.h"
#include "stats_server.h"

namespace kelvo::sim {
namespace {

// The fallback stands in for a missing key only: a key set to null or a number throws, and a key
// set to "" stays empty. The contains test must come first, because operator[] on a const Json may
// not be used with an absent key.
std::string text_member(const Json& map, const char* key, const std::string& fallback) {
    if (!map.contains(key)) return fallback;
    if (!map[key].is_string()) throw std::invalid_argument(std::string(key) + " must be a text");
    return map[key].get<std::string>();
}

// A "base64" member wins over the generator settings, which are then not read at all. id_key
// serves only to word the error message.
std::string image_from(const Json& definition, const char* id_key, bool page_image) {
    if (definition.contains("base64")) {
        if (!definition["base64"].is_string()) throw std::invalid_argument("base64 must be a text");
        auto bytes = base64_decode(definition["base64"].get<std::string>());
        if (!bytes)
            throw std::invalid_argument(std::string("image of ") + id_key + " is not base64");
        return *bytes;
    }
    unsigned seed = definition.value("seed", 1u);
    if (page_image)
        return make_page_image(definition.value("first_page", 8), definition.value("last_page", 15),
                               seed);
    size_t size = definition.value("size", size_t{65536});
    // Exactly 16 MiB passes. A negative size is caught here too, since -1 converted to size_t
    // becomes the largest value. Images given as base64 have already returned and are not
    // measured.
    if (size > 16u * 1024 * 1024)
        throw std::invalid_argument("a partition image is at most 16 MiB");
    return make_partition_image(size, seed);
}

// Credentials are read before objects because an object without a bucket goes into the
// credentials' bucket. A throw halfway leaves w partly filled, which does no harm as load_world
// then drops its local World.
void load_server(const Json& s, World& w) {
    if (!s.is_object()) throw std::invalid_argument("server must be a map");
    ServerDb& db = w.db;
    db.status_message = text_member(s, "status_message", "");
    db.server_status = text_member(s, "server_status", "");
    db.upgrade_version = text_member(s, "upgrade_version", "");
    db.clock_offset = s.value("clock_offset", 0.0);
    // When the key is absent, the value that ServerDb starts with is kept.
    if (s.contains("uploadcomplete_checks_object")) {
        if (!s["uploadcomplete_checks_object"].is_boolean())
            throw std::invalid_argument("uploadcomplete_checks_object must be true or false");
        db.uploadcomplete_checks_object = s["uploadcomplete_checks_object"].get<bool>();
    }
    Json c = s.value("credentials", Json::object());
    if (!c.is_object()) throw std::invalid_argument("credentials must be a map");
    db.credentials.accesskey = text_member(c, "accesskey", "AKIAKELVOSIM00000001");
    db.credentials.secretkey =
        text_member(c, "secretkey", "kelvo-sim/secret/0000000000000000000001");
    db.credentials.bucket = text_member(c, "bucket", "kelvo-uploads");
    db.credentials.region = text_member(c, "region", "us-west-2");
    db.credentials.sessiontoken = text_member(c, "sessiontoken", "");
    // Absent keys have received defaults by now, so this rejects only a key that the description
    // sets to "".
    if (db.credentials.accesskey.empty() || db.credentials.secretkey.empty())
        throw std::invalid_argument("credentials need an accesskey and a secretkey");
    if (!ObjectStore::valid_bucket_name(db.credentials.bucket))
        throw std::invalid_argument("bucket name '" + db.credentials.bucket + "' is not valid");
    // The list can repeat a name. In the default world "kelvo-uploads" enters here and again for
    // its one object, so whoever creates the buckets must accept duplicates.
    w.buckets.push_back(db.credentials.bucket);

    Json account = s.value("device_account", Json::object());
    db.device_account_user = text_member(account, "username", "");
    db.device_account_password = text_member(account, "password", "");
    db.next_serial = s.value("next_serial", db.next_serial);

    Json users = s.value("users", Json::object());
    if (!users.is_object())
        throw std::invalid_argument("users must map user names to {password, record}");
    db.users = users;

    // The loop variable is a char pointer, so the choice of table below goes through std::string
    // to compare text instead of addresses. update merges by key, and an entry replaces one
    // already stored under the same key.
    for (const char* table : {"devices", "devices3"}) {
        Json t = s.value(table, Json::object());
        if (!t.is_object()) throw std::invalid_argument(std::string(table) + " must be a map");
        (std::string(table) == "devices" ? db.devices : db.devices3).update(t);
    }
    for (const auto& f : s.value("firmware", Json::array())) {
        std::string id = member_text(f, "appsha");
        if (id.empty()) throw std::invalid_argument("a firmware entry needs its appsha");
        // A repeated appsha is not an error: the later entry replaces the earlier one.
        db.firmware[id] = image_from(f, "appsha", true);
    }
    for (const auto& p : s.value("partitions", Json::array())) {
        std::string id = member_text(p, "fwid");
        if (id.empty()) throw std::invalid_argument("a partition entry needs its fwid");
        db.partitions[id] = image_from(p, "fwid", false);
    }
    for (const auto& o : s.value("objects", Json::array())) {
        if (!o.is_object()) throw std::invalid_argument("an object must be a map");
        InitialObject obj;
        obj.bucket = text_member(o, "bucket", db.credentials.bucket);
        obj.key = text_member(o, "key", "");
        if (obj.key.empty()) throw std::invalid_argument("an object needs a key");
        obj.content_type = text_member(o, "content_type", "application/octet-stream");
        obj.content_encoding = text_member(o, "content_encoding", "");
        // The content comes from the first of "mga", "base64" and "text" that is present; with
        // none of them the object is empty.
        if (o.contains("mga")) {
            const Json& m = o["mga"];
            int messages = m.value("messages", 64);
            if (messages < 0 || messages > 100000)
                throw std::invalid_argument("mga messages must be 0 to 100000");
            // The data is stored compressed, but content_encoding stays whatever the description
            // gave.
            obj.data = zlib_compress(make_mga_ano(messages, m.value("seed", 1u)));
        } else if (o.contains("base64")) {
            auto bytes = base64_decode(text_member(o, "base64", ""));
            if (!bytes) throw std::invalid_argument("object " + obj.key + " is not base64");
            obj.data = *bytes;
        } else {
            obj.data = text_member(o, "text", "");
        }
        if (!ObjectStore::valid_bucket_name(obj.bucket))
            throw std::invalid_argument("bad bucket " + obj.bucket);
        // Naming a bucket in an object is enough to have it listed; "buckets" below is needed only
        // for those without objects.
        w.buckets.push_back(obj.bucket);
        w.objects.push_back(obj);
    }
    for (const auto& b : s.value("buckets", Json::array())) {
        if (!b.is_string() || !ObjectStore::valid_bucket_name(b.get<std::string>()))
            throw std::invalid_argument("buckets must be valid bucket names");
        w.buckets.push_back(b.get<std::string>());
    }
}

}  // namespace

World load_world(const Json& world, double now) {
    if (!world.is_object()) throw std::invalid_argument("the world must be a JSON map");
    World w;
    try {
        load_server(world.value("server", Json::object()), w);
        w.pace = world.value("pace", false);
        std::set<std::string> ids;
        std::set<std::string> ports;
        for (const auto& definition : world.value("sensors", Json::array())) {
            auto sensor = make_sensor(definition, now);
            // insert reports false in second when the id is already in the set. Both uniqueness
            // checks run before file_record, so a duplicate sensor never reaches the database.
            if (!ids.insert(sensor->id()).second)
                throw std::invalid_argument("two sensors named " + sensor->id());
            if (!ports.insert(sensor->usb().serial).second)
                throw std::invalid_argument("two sensors with USB serial " + sensor->usb().serial);
            if (definition.contains("server")) {
                Json entry = definition["server"];
                if (!entry.is_object())
                    throw std::invalid_argument("server entry of " + sensor->id() +
                                                " must be a map");
                find_generation(sensor->generation())->file_record(*sensor, entry, now, w.db);
            }
            // plugged and sensors are parallel lists matched by index, so each pass must append to
            // both. The move on the next line empties sensor, so any use of it has to come
            // earlier.
            w.plugged.push_back(definition.value("plugged", true));
            w.sensors.push_back(std::move(sensor));
        }
    } catch (const nlohmann::json::exception& e) {
        throw std::invalid_argument(std::string("world: ") + e.what());
    }
    return w;
}

// Plain braces become a map when every element is a pair starting with a string, so the lists
// below are spelled out with Json::array.
Json default_world() {
    // Chosen to expose common client mistakes: the server's clock is minutes off the
    // machine's, the bucket is not in the S3 client's default region, the addresses of the
    // third generation and the gateway do not fit a signed 32-bit number, and both want
    // firmware other than what they run.
    Json server = {
        {"clock_offset", 437.0},
        {"credentials",
         {{"accesskey", "AKIAKELVOSIM00000001"},
          {"secretkey", "kelvo-sim/secret/0000000000000000000001"},
          {"bucket", "kelvo-uploads"},
          {"region", "eu-central-1"}}},
        {"device_account", {{"username", "factory"}, {"password", "factory-pass-1"}}},
        {"users",
         {{"coach",
           {{"password", "coach-pass-1"},
            {"record", {{"userid", 42}, {"username", "Ben Okafor"}}}}}}},
        {"firmware",
         Json::array({{{"appsha", 51}, {"first_page", 8}, {"last_page", 23}, {"seed", 51}},
                      {{"appsha", 77}, {"first_page", 8}, {"last_page", 31}, {"seed", 77}},
                      {{"appsha", 78}, {"first_page", 8}, {"last_page", 31}, {"seed", 78}},
                      {{"appsha", 12}, {"first_page", 0}, {"last_page", 63}, {"seed", 12}}})},
        {"partitions", Json::array({{{"fwid", 300}, {"size", 196608}, {"seed", 300}},
                                    {{"fwid", 310}, {"size", 196608}, {"seed", 310}},
                                    {{"fwid", 500}, {"size", 131072}, {"seed", 500}},
                                    {{"fwid", 510}, {"size", 131072}, {"seed", 510}}})},
        {"objects",
         Json::array({{{"key", "mga_ano.ubx.z"}, {"mga", {{"messages", 96}, {"seed", 7}}}}})},
    };
    Json sensors = Json::array();
    // Every generation contributes one sensor, so a newly added one shows up here by itself. Its
    // default id and USB serial must differ from the others', or load_world refuses the default
    // world.
    for (const auto& g : generations()) sensors.push_back(g.default_sensor());
    return Json{{"server", server}, {"sensors", sensors}};
}

}  // namespace kelvo::sim
