// Scripted conversations with a running kelvo-sim, through its pseudo-terminals and HTTP
// endpoints only: what an application would see of the simulated world.
#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/stat.h>
#include <zlib.h>

#include <array>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <thread>

#include "kelvo_sim_fixture.h"
#include "pty_talker.h"

using kelvo::Json;
using kelvo::testing::KelvoSim;
using kelvo::testing::PtyTalker;
namespace fs = std::filesystem;

namespace {

// Our own CRC-16/XMODEM, independent of the simulator's.
unsigned crc16(const std::string& data) {
    // The register starts at 0 and takes each byte at its high end, most significant bit first.
    // The variable is wider than 16 bits, so the mask after each shift is needed to throw away the
    // bit that moved out.
    unsigned crc = 0;
    for (unsigned char b : data) {
        crc ^= static_cast<unsigned>(b) << 8;
        for (int i = 0; i < 8; ++i)
            crc = (crc & 0x8000) ? ((crc << 1) ^ 0x1021) & 0xffff : (crc << 1) & 0xffff;
    }
    return crc;
}

// Reads width bytes with the most significant first: 10 00 (hex) gives 4096. The cast to unsigned
// char keeps bytes from 0x80 up from being sign-extended into the higher bits. The caller must
// make sure that offset + width bytes are there.
unsigned long be(const std::string& s, size_t offset, size_t width) {
    unsigned long v = 0;
    for (size_t i = 0; i < width; ++i) v = (v << 8) | static_cast<unsigned char>(s[offset + i]);
    return v;
}

// The inverse of be: 5120 in two bytes becomes 14 00 (hex). The index is unsigned, so test and
// decrement share one expression, which lets the body run for index 0 and still end.
std::string be_bytes(unsigned long v, size_t width) {
    std::string out;
    for (size_t i = width; i-- > 0;) out += static_cast<char>((v >> (8 * i)) & 0xff);
    return out;
}

// "key:value" or "key: value" lines.
std::map<std::string, std::string> key_lines(const std::string& text,
                                             const std::string& separator) {
    std::map<std::string, std::string> out;
    // The value is matched lazily so that the carriage return that getline leaves at the end falls
    // to the optional \r and not into the value. The separator goes into the pattern as it is, so
    // a character with a meaning in regular expressions would need escaping.
    std::regex line("^([A-Za-z0-9_.]+)" + separator + "(.*?)\r?$");
    std::istringstream in(text);
    std::string l;
    while (std::getline(in, l)) {
        std::smatch m;
        // Lines of other shapes, such as the echoed command and the end mark, are skipped. A key
        // that appears twice keeps its last value.
        if (std::regex_match(l, m, line)) out[m[1]] = m[2];
    }
    return out;
}

// The frame sizes of the second generation's record kinds.
int frame_size(int id) {
    // Whole frames are counted, header and check byte included: kind 73 has 2 bytes of "ib", 1 of
    // id, 2 of length, 10 of payload and 1 of check, which makes 16.
    static const std::map<int, int> sizes = {{16, 44}, {17, 46}, {18, 50}, {19, 45}, {20, 51},
                                             {32, 17}, {64, 84}, {65, 62}, {66, 56}, {68, 68},
                                             {69, 22}, {71, 47}, {73, 16}};
    // An unknown kind yields 0, which no real frame can have as its size, so frames_in counts it
    // as bad.
    auto it = sizes.find(id);
    return it == sizes.end() ? 0 : it->second;
}

// One record as received; bytes holds the whole frame, so the payload starts at offset 5.
struct Frame {
    int id;
    std::string bytes;
};

// Cuts binary records out of a chunk reply, checking each one's check byte and size.
std::vector<Frame> frames_in(const std::string& reply, int& bad) {
    std::vector<Frame> frames;
    // Starting at the first "ib" steps over the echoed command ahead of the records.
    size_t pos = reply.find("ib");
    while (pos != std::string::npos && pos + 6 <= reply.size()) {
        size_t length = be(reply, pos + 3, 2);
        // A frame cut off by the end of the reply ends the search and is not counted in bad; a
        // caller can notice the gap by comparing byte totals.
        if (pos + 6 + length > reply.size()) break;
        std::string frame = reply.substr(pos, 6 + length);
        // The check byte is the XOR of the bytes before it, so the XOR over the complete frame is
        // 0.
        unsigned char x = 0;
        for (unsigned char c : frame) x ^= c;
        int id = static_cast<unsigned char>(frame[2]);
        if (x != 0 || frame_size(id) != static_cast<int>(frame.size())) ++bad;
        frames.push_back({id, frame});
        // Searching from behind this frame keeps an "ib" inside its payload from being taken for a
        // header. Bad frames are kept too, so their bytes still count in a caller's totals.
        pos = reply.find("ib", pos + 6 + length);
    }
    return frames;
}

// Polls every 20 ms and returns without a word when the time is up, so callers must test the
// condition again afterwards. The steady clock keeps a change of the system time from stretching
// or cutting the wait.
void wait_until(const std::function<bool()>& condition, double seconds = 10.0) {
    auto start = std::chrono::steady_clock::now();
    while (!condition()) {
        if (std::chrono::steady_clock::now() - start > std::chrono::duration<double>(seconds))
            return;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

int run(const std::string& command) {
    int status = std::system(command.c_str());
    // A command ended by a signal has no exit code and gives -1, which cannot be mistaken for a
    // real one since those are 0 to 255.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string zlib_stream(const std::string& text) {
    // compressBound gives the largest size the output can need. compress then sets n to the size
    // it really used, and out is cut to it; without that, zero bytes would trail the stream.
    uLongf n = compressBound(static_cast<uLong>(text.size()));
    std::string out(n, '\0');
    compress(reinterpret_cast<Bytef*>(out.data()), &n, reinterpret_cast<const Bytef*>(text.data()),
             text.size());
    out.resize(n);
    return out;
}

}  // namespace

TEST(KelvoSimProgram, WithoutArgumentsPrintsItsReadyLineSoonAndExitsCleanlyOnSigterm) {
    // The clock starts before the constructor, so the time includes launching the program.
    auto start = std::chrono::steady_clock::now();
    KelvoSim::Options bare;
    bare.bare = true;
    KelvoSim sim(bare);
    double elapsed =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // A behaviour bound, not a benchmark: two seconds as promised; the sanitizer build runs
    // the same program several times slower, so it gets more.
#if defined(__SANITIZE_ADDRESS__)
    const double bound = 8.0;
#else
    const double bound = 2.0;
#endif
    EXPECT_LT(elapsed, bound);

    for (const char* key : {"registry", "server", "s3", "control"})
        ASSERT_TRUE(sim.ready_line().contains(key)) << key;
    for (const std::string& url : {sim.server_url(), sim.s3_url(), sim.control_url()})
        EXPECT_EQ(url.rfind("http://127.0.0.1:", 0), 0u) << url;

    Json reg = sim.ports();
    EXPECT_EQ(reg["control"], sim.control_url());
    // Keyed by generation, two ports of one generation would fall into one entry; a size of 4
    // therefore proves four different generations.
    std::map<std::string, Json> by_generation;
    for (const auto& p : reg["ports"]) {
        by_generation[p["generation"]] = p;
        EXPECT_TRUE(fs::exists(p["port"].get<std::string>()));
    }
    ASSERT_EQ(by_generation.size(), 4u);
    for (const char* g : {"1", "2"}) {
        const Json& p = by_generation[g];
        std::string ftdi = p["ftdi"];
        EXPECT_TRUE(std::regex_match(ftdi, std::regex(std::string("zqk") + g + "[0-9A-Z]{5}")))
            << ftdi;
        // The port's serial is the chip's serial with something added; for kelvo2 the suffix is
        // "A", as the FTDI test checks after a port cycle.
        EXPECT_EQ(p["serial"].get<std::string>().rfind(ftdi, 0), 0u);
        EXPECT_GT(p["serial"].get<std::string>().size(), ftdi.size());
        EXPECT_EQ(p["vid"], 0x0403);
    }
    EXPECT_EQ(by_generation["3"]["vid"], 0x303A);
    EXPECT_EQ(by_generation["3"]["pid"], 0x8000);
    EXPECT_FALSE(by_generation["3"].contains("ftdi"));
    EXPECT_EQ(by_generation["gateway"]["pid"], 0x8002);

    // The default world's server knows every sensor; one sensor wants other firmware.
    Json db = sim.control_get("/server/db");
    // 78 on the server against 77 on the sensor is the difference that calls for an update.
    EXPECT_EQ(db["devices"]["2200417"]["appsha"], 78);
    EXPECT_EQ(sim.inspect("kelvo2")["appsha"], 77);
    EXPECT_GT(sim.inspect("kelvo2")["memory"]["records"].get<int>(), 3000);
    EXPECT_GT(sim.inspect("kelvo3")["memory"]["bytes"].get<int>(), 200000);

    // Both paths are taken while the program runs, because the registry that names the port is
    // removed by the stop.
    std::string registry = sim.registry();
    std::string pty = by_generation["2"]["port"];
    const std::time_t before_stop = std::time(nullptr);
    EXPECT_EQ(sim.stop(), 0);
    EXPECT_FALSE(fs::exists(registry));
    EXPECT_FALSE(fs::exists(fs::path(registry).parent_path()));  // its temporary folder is gone
    // The pseudo-terminal is gone; a test running beside this one may since have been given
    // the same number, but that is a terminal made after the stop.
    struct stat after {};
    if (::stat(pty.c_str(), &after) == 0) {
        EXPECT_GE(after.st_ctime, before_stop) << pty;
    }
}

TEST(KelvoSimConversation, SecondGenerationIdentifiesReportsStatusAndHandsOverRecords) {
    KelvoSim sim;
    PtyTalker port(sim.port_of("kelvo2"));

    // The leading newline closes whatever unfinished line the sensor may hold, so that "ver" is
    // read as a line of its own. It is itself heard as an empty line, which the log check near the
    // end expects.
    std::string ver = port.exchange("\nver\n", "-ok-");
    EXPECT_NE(ver.find("<ver"), std::string::npos) << ver;
    EXPECT_TRUE(std::regex_search(
        ver, std::regex(R"(serial:2200417\s+blver:6\s+appsha:77\s+fw2appsha:12)")))
        << ver;
    EXPECT_NE(ver.find("-ok-"), std::string::npos);

    std::string s = port.exchange("s\n", "-ok-");
    EXPECT_NE(s.find("<s"), std::string::npos);
    auto status = key_lines(s, ":");
    for (const char* key : {"read", "write", "error", "pstat", "appsha", "fw2appsha", "orgid",
                            "servstampa", "servstampb", "rtxt_gpsdbg"})
        EXPECT_TRUE(status.count(key)) << key;
    EXPECT_EQ(status["pstat"], "chrging");
    // write is the number of bytes in the memory; the dump below has to yield exactly this many.
    long write = std::stol(status["write"]);
    EXPECT_GT(write, 100000);

    EXPECT_NE(port.exchange("\nreadreset\n", "-ok-").find("<readreset"), std::string::npos);
    long total = 0;
    int bad = 0;
    std::map<int, int> kinds;
    // Each round asks for up to 100 records and the reading position moves on by itself, so a
    // reply without frames means the end. The limit of 1000 rounds stops the test if a sensor
    // keeps sending records without end.
    for (int chunk = 0; chunk < 1000; ++chunk) {
        std::string reply = port.exchange("\ndb100\n", "-ok-", 2.0);
        ASSERT_EQ(reply.rfind("<db100", 0), 0u);
        ASSERT_NE(reply.find("-ok-"), std::string::npos);
        auto frames = frames_in(reply, bad);
        if (frames.empty()) break;
        EXPECT_LE(frames.size(), 100u);
        for (const auto& f : frames) {
            total += static_cast<long>(f.bytes.size());
            ++kinds[f.id];
            if (f.id >= 16 && f.id <= 31) {
                // The date block decodes to a time within the last few days.
                std::tm tm{};
                tm.tm_year = 100 + static_cast<unsigned char>(f.bytes[5]);
                tm.tm_mon = static_cast<unsigned char>(f.bytes[6]) - 1;
                tm.tm_mday = static_cast<unsigned char>(f.bytes[7]);
                tm.tm_hour = static_cast<unsigned char>(f.bytes[8]);
                // Minutes are not decoded, so the result lies up to an hour before the true time
                // and even a record made just now has a positive age. timegm reads the fields as
                // UTC, tm_year counts from 1900 and tm_mon from 0: bytes 24, 5, 4, 8 mean 4 May
                // 2024, 08:00.
                double age = static_cast<double>(std::time(nullptr) - timegm(&tm));
                EXPECT_GT(age, 0);
                EXPECT_LT(age, 4 * 86400.0);
            }
        }
    }
    EXPECT_EQ(bad, 0);
    EXPECT_EQ(total, write);
    EXPECT_GE(kinds.size(), 5u);  // several kinds of records

    // A setting is written, committed, reported; "go" empties the memory.
    EXPECT_NE(port.exchange("gpsrate5\n", "-ok-").find("<gpsrate5"), std::string::npos);
    EXPECT_NE(port.exchange("commitfw\n", "-ok-").find("<commitfw"), std::string::npos);
    EXPECT_EQ(key_lines(port.exchange("s\n", "-ok-"), ":")["gpsrate"], "5");
    EXPECT_NE(port.exchange("go\n", "-ok-").find("<go"), std::string::npos);
    EXPECT_EQ(key_lines(port.exchange("s\n", "-ok-"), ":")["write"], "0");
    // The status showed the rate in use; this asks for the value that commitfw stored, and shows
    // that "go", which emptied the memory, left it alone.
    EXPECT_EQ(sim.inspect("kelvo2")["committed_settings"]["gpsrate"], 5);
    port.exchange("wifiaddapHome::secret-pass\n", "-ok-");
    Json heard = sim.inspect("kelvo2")["heard"];
    ASSERT_GE(heard.size(), 4u);
    EXPECT_EQ(heard[0]["line"], "");  // the newline before "ver"
    EXPECT_EQ(heard[1]["line"], "ver");
    EXPECT_EQ(heard.back()["line"], "wifiaddapHome::***");
    // The whole log is searched, so the password must not turn up in another field either.
    EXPECT_EQ(heard.dump().find("secret-pass"), std::string::npos);

    // A command the sensor does not know gets an error line and no "-ok-".
    std::string unknown = port.exchange("frobnicate\n", "\n", 0.5);
    EXPECT_NE(unknown.find("ERR"), std::string::npos);
    EXPECT_EQ(unknown.find("-ok-"), std::string::npos);
}

TEST(KelvoSimConversation, ThirdGenerationStatusDumpAndClear) {
    KelvoSim sim;
    PtyTalker port(sim.port_of("kelvo3"));

    // This generation closes its status with "====" in place of "-ok-", and its lines have a blank
    // after the colon, hence the other separator below.
    std::string s = port.exchange("s()\n", "====");
    ASSERT_NE(s.find("===="), std::string::npos);
    auto status = key_lines(s, ": ");
    for (const char* key : {"ver", "mac", "addr", "apps", "xapps", "batstat", "used", "utc", "fwid",
                            "etc.hr", "domga"})
        EXPECT_TRUE(status.count(key)) << key;
    long used = std::stol(status["used"]);
    EXPECT_GT(used, 200000);

    EXPECT_NE(port.exchange("dumpstart\n", "ackdumpstart").find("ackdumpstart"), std::string::npos);
    std::string dump;
    for (int block = 0; block < 1000; ++block) {
        // Each "dump" is answered by a two-byte length, that many data bytes and a four-byte CRC
        // field. The CRC has 16 bits, so the field's upper two bytes must be 0 for the comparison
        // to hold.
        port.write("dump\n");
        std::string length_bytes = port.read_exact(2, 2.0);
        ASSERT_EQ(length_bytes.size(), 2u);
        size_t length = be(length_bytes, 0, 2);
        // A length of 0 ends the dump; neither data nor a CRC is read after it.
        if (length == 0) break;
        ASSERT_LE(length, 4096u);
        std::string data = port.read_exact(length, 2.0);
        // The size checks are fatal because a short read would shift the fields that follow and
        // give misleading errors.
        ASSERT_EQ(data.size(), length);
        std::string crc = port.read_exact(4, 2.0);
        ASSERT_EQ(crc.size(), 4u);
        EXPECT_EQ(be(crc, 0, 4), crc16(data)) << "block " << block;
        dump += data;
    }
    // Blocks with good CRCs could still be missing or repeated, which the total would show.
    EXPECT_EQ(static_cast<long>(dump.size()), used);

    EXPECT_NE(port.exchange("clear\n", "ackclear").find("ackclear"), std::string::npos);
    EXPECT_EQ(key_lines(port.exchange("s()\n", "===="), ": ")["used"], "0");
    EXPECT_EQ(sim.inspect("kelvo3")["memory"]["bytes"], 0);
    port.write("dump\n");
    EXPECT_EQ(port.read_exact(2, 2.0),
              std::string(2, '\0'));  // an empty memory ends the dump at once
}

TEST(KelvoSimServer, TimeStampDeviceDictionaryAndJournal) {
    KelvoSim sim;
    auto stamp = sim.request("server", "GET", "/time/stamp");
    ASSERT_EQ(stamp.status, 200);
    // The default world's server clock is minutes off the machine's.
    const double offset = sim.control_get("/server/db")["clock_offset"].get<double>();
    // The offset has to be well above the 5 seconds allowed below, or a server that ignored it
    // could pass.
    EXPECT_GE(std::abs(offset), 120.0);
    EXPECT_NEAR(stamp.json["stamp"].get<double>(), static_cast<double>(std::time(nullptr)) + offset,
                5.0);

    auto dic =
        sim.request("server", "GET", "/kelvo/devicedic", R"({"deviceserials": ["2200417"]})");
    ASSERT_EQ(dic.status, 200) << dic.body;
    EXPECT_EQ(dic.json["2200417"]["userid"], 42);
    EXPECT_EQ(dic.json["2200417"]["product"], "kelvo2");

    // The application's encoding: a zlib stream under "Content-Encoding: gzip", on a GET.
    auto [host, port] =
        std::pair<std::string, int>{"127.0.0.1", std::stoi(sim.server_url().substr(17))};
    httplib::Client client(host, port);
    httplib::Request req;
    req.method = "GET";
    req.path = "/kelvo3/devicedic";
    req.body = zlib_stream(R"({"mac32": 2829169347})");
    req.set_header("Content-Type", "application/json");
    req.set_header("Content-Encoding", "gzip");
    auto res = client.send(req);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200) << res->body;
    EXPECT_EQ(Json::parse(res->body)["userid"], 43);

    // The two dictionaries treat an unknown sensor differently: this one answers with an empty
    // object, the /kelvo3 one further down with status 404.
    EXPECT_EQ(
        sim.request("server", "GET", "/kelvo/devicedic", R"({"deviceserials": ["999"]})").json,
        Json::object());
    EXPECT_EQ(sim.request("server", "GET", "/kelvo/devicedic", "{not json").status, 400);
    EXPECT_EQ(sim.request("server", "GET", "/kelvo3/devicedic", R"({"mac32": 1})").status, 404);

    // A Basic-authorised call: the journal keeps the user, never the password.
    httplib::Request serial;
    serial.method = "POST";
    serial.path = "/api/devices";
    serial.body = R"({"product": 3, "stepping": "K2_1"})";
    serial.set_header("Content-Type", "application/json");
    auto auth = httplib::make_basic_authentication_header("factory", "factory-pass-1");
    serial.set_header(auth.first.c_str(), auth.second);
    auto created = client.send(serial);
    ASSERT_TRUE(created);
    EXPECT_EQ(created->status, 201);
    EXPECT_FALSE(Json::parse(created->body)["serial"].get<std::string>().empty());
    // Sent for its secretkey, whose value the journal check below must not find.
    sim.request("server", "POST", "/api/chunkgroups",
                R"({"user": 42, "meta": {"s3": {"secretkey": "top"}}})");

    Json journal = sim.journal("server");
    // The indexes below follow the order of the eight requests above: 0 is the time stamp, 1 and 2
    // are the dictionary lookups, 3 the unknown serial, 4 the broken JSON. Calls to the control
    // endpoint are not among them. A server request added in between would shift the numbers.
    ASSERT_GE(journal.size(), 8u);
    EXPECT_EQ(journal[0]["path"], "/time/stamp");
    // A GET with a body is rewritten to a marked POST on its way in, but the journal must show the
    // method the client used.
    EXPECT_EQ(journal[1]["method"], "GET");
    EXPECT_EQ(journal[1]["body"]["deviceserials"][0], "2200417");
    EXPECT_EQ(journal[2]["body"]["mac32"], 2829169347);  // the compressed body, decoded
    EXPECT_EQ(journal[4]["status"], 400);
    std::string text = journal.dump();
    EXPECT_EQ(text.find("factory-pass-1"), std::string::npos);
    EXPECT_EQ(text.find("\"top\""), std::string::npos);
    EXPECT_NE(text.find("\"user\":\"factory\""), std::string::npos);
}

TEST(KelvoSimS3, AwsCliPutsAnObjectAndReadsItBack) {
    KelvoSim sim;
    Json creds = sim.request("server", "GET", "/s3/uploadcredentials", "{}").json;
    ASSERT_TRUE(creds.contains("secretkey"));
    std::string dir = sim.dir();
    std::string payload = dir + "/payload.gz";
    {
        // The inner block closes the file, so its content is written out before the command line
        // tool reads it.
        std::ofstream out(payload, std::ios::binary);
        // 37 is odd, so any 256 bytes in a row hold each byte value once, zero and newline
        // included.
        for (int i = 0; i < 2000; ++i) out << static_cast<char>((i * 37) & 0xff);
    }
    // Pointing both configuration files at /dev/null and switching off the metadata lookup keeps
    // the settings and credentials of the machine's user out of the test.
    std::string env = "AWS_ACCESS_KEY_ID=" + creds["accesskey"].get<std::string>() +
                      " AWS_SECRET_ACCESS_KEY='" + creds["secretkey"].get<std::string>() + "'" +
                      " AWS_DEFAULT_REGION=" + creds["region"].get<std::string>() +
                      " AWS_EC2_METADATA_DISABLED=true AWS_CONFIG_FILE=/dev/null "
                      "AWS_SHARED_CREDENTIALS_FILE=/dev/null ";
    std::string aws = env + "/usr/bin/aws --endpoint-url " + sim.s3_url() + " s3api ";
    std::string bucket = creds["bucket"];
    std::string key = "gpsd.42.2024_05_04_08-00-00.upload.json.gz";
    ASSERT_EQ(
        run(aws + "put-object --bucket " + bucket + " --key " + key + " --body " + payload +
            " --content-encoding gzip --content-type application/json > " + dir + "/put.out 2>&1"),
        0);
    ASSERT_EQ(run(aws + "get-object --bucket " + bucket + " --key " + key + " " + dir +
                  "/back.gz > " + dir + "/get.out 2>&1"),
              0);
    std::ifstream a(payload, std::ios::binary), b(dir + "/back.gz", std::ios::binary);
    std::string sent((std::istreambuf_iterator<char>(a)), {}),
        got((std::istreambuf_iterator<char>(b)), {});
    EXPECT_EQ(got, sent);
    std::ifstream get_out(dir + "/get.out");
    std::string meta((std::istreambuf_iterator<char>(get_out)), {});
    // get-object prints the metadata of the answer as JSON; the type and encoding given at upload
    // must come back unchanged.
    EXPECT_NE(meta.find("\"ContentEncoding\": \"gzip\""), std::string::npos) << meta;
    EXPECT_NE(meta.find("\"ContentType\": \"application/json\""), std::string::npos) << meta;

    // A ranged read gets exactly the asked bytes as a partial answer.
    ASSERT_EQ(run(aws + "get-object --bucket " + bucket + " --key " + key +
                  " --range bytes=100-199 " + dir + "/part.gz > " + dir + "/range.out 2>&1"),
              0);
    std::ifstream part_in(dir + "/part.gz", std::ios::binary), range_in(dir + "/range.out");
    // Both ends of an HTTP byte range are included, so 100-199 is 100 bytes, the same as
    // substr(100, 100).
    EXPECT_EQ(std::string((std::istreambuf_iterator<char>(part_in)), {}), sent.substr(100, 100));
    std::string range_meta((std::istreambuf_iterator<char>(range_in)), {});
    EXPECT_NE(range_meta.find("\"ContentRange\": \"bytes 100-199/2000\""), std::string::npos)
        << range_meta;
    // The journal is searched for the status code itself: right bytes alone would not show that
    // the server answered with 206.
    bool partial = false;
    for (const auto& e : sim.journal("s3")) partial = partial || e["status"] == 206;
    EXPECT_TRUE(partial);

    Json objects = sim.control_get("/s3/objects?bucket=" + bucket)["objects"];
    // Without this flag, a listing that lacked the key would skip the checks in the loop and pass.
    bool found = false;
    for (const auto& o : objects) {
        if (o["key"] == key) {
            found = true;
            EXPECT_EQ(o["content_encoding"], "gzip");
            EXPECT_EQ(o["size"], 2000);
        }
    }
    EXPECT_TRUE(found);

    // A file above awscli's multipart threshold goes up in parts and comes back whole.
    {
        std::ofstream big(dir + "/big.bin", std::ios::binary);
        // A simple generator with a fixed start gives the same bytes in every run. Its overflow is
        // defined because x is unsigned, and the top byte is used because the low bits repeat
        // quickly.
        unsigned x = 7;
        for (int i = 0; i < 12 * 1024 * 1024; ++i)
            big.put(static_cast<char>((x = x * 1103515245 + 12345) >> 24));
    }
    std::string s3 =
        env + "/usr/bin/aws --endpoint-url " + sim.s3_url() + " s3 cp --only-show-errors ";
    ASSERT_EQ(run(s3 + dir + "/big.bin s3://" + bucket + "/dir/big.bin"), 0);
    ASSERT_EQ(run(s3 + "s3://" + bucket + "/dir/big.bin " + dir + "/big.back"), 0);
    EXPECT_EQ(run("cmp -s " + dir + "/big.bin " + dir + "/big.back"), 0);
    int parts = 0;
    for (const auto& e : sim.journal("s3")) {
        if (e["method"] == "PUT" &&
            e["query"].get<std::string>().find("partNumber") != std::string::npos)
            ++parts;
    }
    // With the tool's default part size of 8 MiB, 12 MiB makes two parts, 8 and 4. Another file
    // size could change the count.
    EXPECT_EQ(parts, 2);

    // A wrong secret does not get through.
    std::string wrong =
        "AWS_ACCESS_KEY_ID=" + creds["accesskey"].get<std::string>() +
        " AWS_SECRET_ACCESS_KEY=wrong AWS_DEFAULT_REGION=" + creds["region"].get<std::string>() +
        " AWS_EC2_METADATA_DISABLED=true AWS_CONFIG_FILE=/dev/null"
        " AWS_SHARED_CREDENTIALS_FILE=/dev/null";
    EXPECT_NE(run(wrong + " /usr/bin/aws --endpoint-url " + sim.s3_url() +
                  " s3api head-object --bucket " + bucket + " --key " + key + " > /dev/null 2>&1"),
              0);
    Json s3_journal = sim.journal("s3");
    // back() is the refused request only as long as nothing else is sent to S3 between the command
    // and the reading of the journal.
    EXPECT_EQ(s3_journal.back()["error"], "SignatureDoesNotMatch");
}

TEST(KelvoSimControl, MalformedRequestsGet400AndBadBytesNeverCrashTheSimulator) {
    KelvoSim sim;
    struct Case {
        std::string method, path, body;
        int status;
    };
    // 400 covers bodies and values that cannot be used, 404 ids that are not there, and 409 a
    // request that clashes with the present state: kelvo2 is already plugged in.
    const Case cases[] = {
        {"POST", "/sensors/kelvo2/faults", "{not json", 400},
        {"POST", "/sensors/kelvo2/faults", R"({"kind": "meteor"})", 400},
        {"POST", "/sensors/kelvo2/faults", R"({"kind": "slow", "delay": "x"})", 400},
        {"POST", "/sensors/kelvo2/faults", "[1, 2]", 400},
        {"POST", "/sensors/kelvo2/status", R"({"appsha": "x"})", 400},
        {"PUT", "/sensors/kelvo2/memory", R"({"records": ["***"]})", 400},
        {"PUT", "/sensors/kelvo3/memory", R"({"generate": {"bytes": -1}})", 400},
        {"POST", "/sensors/kelvo2/unplug", R"({"replug_after": "soon"})", 400},
        {"POST", "/ftdi/zqk2A7K3Q/bitmode", R"({"mask": "x", "mode": 32})", 400},
        {"POST", "/ftdi/zqk2A7K3Q/bitmode", R"({"mask": 48, "mode": 7})", 400},
        {"POST", "/ftdi/zqk2A7K3Q/readee", R"({"address": 500})", 400},
        {"POST", "/server/faults", "{}", 400},
        {"POST", "/server/status", R"({"clock_offset": "x"})", 400},
        {"POST", "/s3/faults", R"({"status": 200})", 400},
        {"GET", "/journal?since=abc", "", 400},
        {"POST", "/sensors/nobody/plug", "", 404},
        {"POST", "/ftdi/zqk2ZZZZZ/open", "", 404},
        {"POST", "/sensors/kelvo2/plug", "", 409},
    };
    sim.control_post("/ftdi/zqk2A7K3Q/open");  // chip operations need an open chip
    for (const auto& c : cases) {
        auto r = sim.request("control", c.method, c.path, c.body);
        EXPECT_EQ(r.status, c.status) << c.method << " " << c.path << " " << c.body;
        // contains comes first because reading a missing key as a string would throw and hide the
        // body printed here.
        EXPECT_TRUE(r.json.contains("error") && !r.json["error"].get<std::string>().empty())
            << r.body;
    }
    sim.control_post("/ftdi/zqk2A7K3Q/close");

    // Random bytes on every port; every sensor still answers afterwards.
    std::string noise;
    // The fixed start value makes the noise the same in each run, so a failure can be repeated.
    unsigned x = 12345;
    for (int i = 0; i < 20000; ++i) noise += static_cast<char>((x = x * 1103515245 + 12345) >> 16);
    const char* ids[] = {"kelvo1", "kelvo2", "kelvo3", "gateway"};
    // All four ports stay open together, so each sensor has had its noise before the first one is
    // asked to answer.
    std::vector<std::unique_ptr<PtyTalker>> ports;
    for (const char* id : ids) {
        ports.push_back(std::make_unique<PtyTalker>(sim.port_of(id),
                                                    std::string(id) == "kelvo1" ? 115200 : 230400));
        // The two newlines end a text line that the noise left open.
        ports.back()->write(noise + "\n\n");
    }
    std::this_thread::sleep_for(
        std::chrono::milliseconds(1200));  // a binary read the noise began is abandoned
    for (size_t i = 0; i < ports.size(); ++i) {
        // The first two ids, kelvo1 and kelvo2, echo the command and end with "-ok-"; kelvo3 and
        // the gateway answer with a line that holds "fwid:".
        bool echoes = i < 2;
        std::string reply = ports[i]->exchange("\nver\n", echoes ? "-ok-" : "\n", 2.0);
        EXPECT_NE(reply.find(echoes ? "<ver" : "fwid:"), std::string::npos)
            << ids[i] << ": " << reply;
    }
    EXPECT_EQ(sim.control_get("/sensors")["sensors"].size(), 4u);
}

TEST(KelvoSimFtdi, ResetPulseRestartsTheSensorAndAPortCycleReenumeratesUnderTheNewSerial) {
    KelvoSim sim;
    Json devices = sim.control_get("/ftdi")["devices"];
    EXPECT_NE(std::find(devices.begin(), devices.end(), Json("zqk2A7K3Q")), devices.end());
    const std::string path = sim.port_of("kelvo2");

    // As the D2XX backend does: the chip first, then its data bytes through the terminal.
    EXPECT_EQ(sim.control_post("/ftdi/zqk2A7K3Q/open")["error"], nullptr);
    sim.control_post("/ftdi/zqk2A7K3Q/baud", {{"baud", 230400}});
    PtyTalker port(path);
    sim.control_post("/ftdi/zqk2A7K3Q/bitmode", {{"mask", 0xB0}, {"mode", 32}});  // reset held
    // The value read back is the pin levels, not the mask that was set: CBUS0, 1 and 3 are driven
    // low and CBUS2, an input, reads high, which gives 0x4.
    EXPECT_EQ(sim.control_post("/ftdi/zqk2A7K3Q/getbitmode")["value"], 0x4);
    EXPECT_EQ(port.exchange("\nver\n", "-ok-", 0.5), "");  // a sensor in reset says nothing
    port.purge();
    sim.control_post("/ftdi/zqk2A7K3Q/bitmode", {{"mask", 0xB8}, {"mode", 32}});
    EXPECT_NE(port.read_until("==Kelvo==", 2.0).find("==Kelvo=="), std::string::npos);
    // With mask 0x30 CBUS3 is no longer an output and reads high, so the reset stays released
    // while CBUS0 and CBUS1 are held low.
    sim.control_post("/ftdi/zqk2A7K3Q/bitmode", {{"mask", 0x30}, {"mode", 32}});
    EXPECT_NE(port.exchange("\nver\n", "-ok-").find("appsha:77"), std::string::npos);

    // A new serial in the EEPROM (with its checksum) takes effect when the chip enumerates
    // again.
    const std::string fresh = "zqk2N3W01";
    // One character goes into each word from 98 on. Old and new serial both have nine characters,
    // so words 98 to 106 are replaced and nothing of the old one is left over.
    for (size_t k = 0; k < fresh.size(); ++k)
        sim.control_post("/ftdi/zqk2A7K3Q/writeee",
                         {{"address", 98 + k}, {"value", static_cast<int>(fresh[k])}});
    EXPECT_EQ(sim.control_post("/ftdi/zqk2A7K3Q/readee", {{"address", 98}})["value"], 'z');
    std::array<std::uint16_t, 128> words{};
    // Word 127 is left out because it is the place of the checksum itself.
    for (int i = 0; i < 127; ++i)
        words[static_cast<size_t>(i)] =
            sim.control_post("/ftdi/zqk2A7K3Q/readee", {{"address", i}})["value"];
    // The checksum is worked out here a second time, apart from the simulator's own code: start at
    // 0xAAAA, XOR a word in, rotate left by one bit. Words 18 to 63 are passed over without even a
    // rotation. With a wrong sum the chip would come back under its default identity, and the wait
    // below would run out.
    std::uint16_t sum = 0xAAAA;
    for (int i = 0; i < 127; ++i) {
        if (i >= 18 && i <= 63) continue;
        sum ^= words[static_cast<size_t>(i)];
        sum = static_cast<std::uint16_t>((sum << 1) | (sum >> 15));
    }
    sim.control_post("/ftdi/zqk2A7K3Q/writeee", {{"address", 127}, {"value", sum}});
    sim.control_post("/ftdi/zqk2A7K3Q/cycle");
    wait_until([&] {
        Json d = sim.control_get("/ftdi")["devices"];
        return std::find(d.begin(), d.end(), Json(fresh)) != d.end();
    });
    // Chips are addressed by their present serial, so the old one is now unknown.
    EXPECT_EQ(sim.request("control", "POST", "/ftdi/zqk2A7K3Q/open").status, 404);
    bool listed = false;
    Json registry = sim.ports();
    for (const auto& p : registry["ports"]) {
        if (p["id"] == "kelvo2") {
            listed = true;
            EXPECT_EQ(p["ftdi"], fresh);
            EXPECT_EQ(p["serial"], fresh + "A");
        }
    }
    EXPECT_TRUE(listed) << registry.dump();
    EXPECT_TRUE(port.hung_up());  // the old port went with the old enumeration
    // The port's path is asked for again because the cycle took the old terminal away.
    PtyTalker again(sim.port_of("kelvo2"));
    EXPECT_NE(again.exchange("\nver\n", "-ok-").find("serial:2200417"), std::string::npos);
}

TEST(KelvoSimConversation, BootloaderPageProtocolWritesTheWantedFirmware) {
    KelvoSim sim;
    auto image_reply = sim.request("server", "GET", "/kelvo/fw", R"({"appsha": 78})");
    ASSERT_EQ(image_reply.status, 200);
    const std::string& image = image_reply.body;
    // The image begins with the numbers of its first and last page, followed by one 1026-byte
    // record per page. Both ends count, hence the + 1: pages 3 to 5 would make 2 + 3 * 1026 = 3080
    // bytes.
    int first = static_cast<unsigned char>(image[0]);
    int last = static_cast<unsigned char>(image[1]);
    ASSERT_EQ(image.size(), 2u + 1026u * static_cast<size_t>(last - first + 1));

    PtyTalker port(sim.port_of("kelvo2"));
    // After "bb" the bootloader is in charge: it echoes with "@" where the application uses "<".
    std::string bb = port.exchange("\nbb\n", "@");
    EXPECT_NE(bb.find("<bb"), std::string::npos);
    std::string ver = port.exchange("ver\n", "-ok-");
    EXPECT_NE(ver.find("@ver"), std::string::npos);
    EXPECT_NE(ver.find("bootloader"), std::string::npos);

    // A page with a wrong check byte is reported with the check the sensor computed.
    std::string broken = image.substr(2, 1026);
    // The last byte of a record is its check byte, so adding 1 spoils the check and leaves the
    // rest of the page as it was.
    broken[1025] = static_cast<char>(broken[1025] + 1);
    // A record is announced by its own "*" and sent once "+" has come back, the sign that the
    // sensor is ready to take the next 1026 bytes as binary data.
    ASSERT_EQ(port.exchange("*\n", "+"), "+");
    std::string report = port.exchange(broken, "-ok-");
    std::smatch m;
    ASSERT_TRUE(std::regex_search(report, m, std::regex(R"((\d+) (\d+))")));
    EXPECT_EQ(m[1], "1026");
    EXPECT_NE(std::stoi(m[2]), static_cast<unsigned char>(broken[1025]));

    // Starts again from the first page, so the one spoiled above is now sent with its right check
    // byte.
    for (int page = 0; page <= last - first; ++page) {
        std::string record = image.substr(2 + 1026 * static_cast<size_t>(page), 1026);
        ASSERT_EQ(port.exchange("*\n", "+"), "+");
        std::string r = port.exchange(record, "-ok-");
        // The sensor returns the byte count and the check byte; comparing the whole reply also
        // shows that binary data are not echoed.
        EXPECT_EQ(
            r, "1026 " + std::to_string(static_cast<unsigned char>(record[1025])) + "\r\n-ok-\r\n");
    }
    EXPECT_NE(port.exchange("val1\n", "-ok-").find("@val1"), std::string::npos);
    EXPECT_NE(port.exchange("appsha78\n", "-ok-").find("@appsha78"), std::string::npos);
    EXPECT_NE(port.exchange("boot\n", "==Kelvo==").find("==Kelvo=="), std::string::npos);
    std::string after = port.exchange("\nver\n", "-ok-");
    EXPECT_NE(after.find("<ver"), std::string::npos);
    EXPECT_NE(after.find("appsha:78"), std::string::npos);
    Json k2 = sim.inspect("kelvo2");
    EXPECT_EQ(k2["image"]["image_id"], "78");  // the pages written are the server's image 78
    EXPECT_EQ(k2["app_valid"], true);
}

TEST(KelvoSimConversation, FirstGenerationSentencesEndWithTheEndOfData) {
    KelvoSim sim;
    PtyTalker port(sim.port_of("kelvo1"), 115200);
    std::string ver = port.exchange("\nver\n", "-ok-");
    EXPECT_TRUE(std::regex_search(ver, std::regex(R"(serial:1100231 blver:5 appsha:51)"))) << ver;
    auto status = key_lines(port.exchange("s\n", "-ok-"), ":");
    // idx counts the stored positions; the read-out below must bring the same number of T01,FIX1
    // sentences.
    long idx = std::stol(status["idx"]);
    EXPECT_GT(idx, 100);
    EXPECT_NE(port.exchange("\nreadidx0\n", "-ok-").find("<readidx0"), std::string::npos);

    // Group 1 is the text between "$" and "*", the part the checksum covers, and group 2 the two
    // hexadecimal digits.
    std::regex sentence(R"(\$(T\d\d,[^*]+)\*([0-9A-F]{2}))");
    long positions = 0;
    bool ended = false;
    for (int chunk = 0; chunk < 1000 && !ended; ++chunk) {
        std::string reply = port.exchange("\nd100\n", "-ok-", 2.0);
        ASSERT_EQ(reply.rfind("<d100", 0), 0u);
        for (auto it = std::sregex_iterator(reply.begin(), reply.end(), sentence);
             it != std::sregex_iterator(); ++it) {
            std::string load = (*it)[1];
            unsigned sum = 0;
            for (unsigned char c : load) sum ^= c;
            EXPECT_EQ(sum, std::stoul((*it)[2], nullptr, 16)) << load;
            // The EOF sentence has a checksum too and is checked like the rest before it ends the
            // loop. Sentences of other kinds are checked but not counted.
            if (load.find(",EOF") != std::string::npos)
                ended = true;
            else if (load.rfind("T01,FIX1,", 0) == 0)
                ++positions;
        }
    }
    EXPECT_TRUE(ended);
    EXPECT_EQ(positions, idx);
    EXPECT_NE(port.exchange("\ngo\n", "-ok-").find("<go"), std::string::npos);
    EXPECT_EQ(key_lines(port.exchange("s\n", "-ok-"), ":")["idx"], "0");
}

TEST(KelvoSimFaults, WrongCrcAndALinkThatDropsInTheMiddleOfADump) {
    KelvoSim sim;
    std::string path = sim.port_of("kelvo3");
    long used = sim.inspect("kelvo3")["memory"]["bytes"];
    {
        // The inner block closes this connection before the sensor's new terminal is opened
        // further down.
        PtyTalker port(path);
        sim.control_post("/sensors/kelvo3/faults", {{"kind", "wrong_crc"}, {"count", 1}});
        port.exchange("dumpstart\n", "ackdumpstart");
        // count is 1, so block 0 carries a wrong CRC and block 1 a right one.
        for (int block = 0; block < 2; ++block) {
            port.write("dump\n");
            std::string head = port.read_exact(2);
            std::string data = port.read_exact(be(head, 0, 2));
            std::string crc = port.read_exact(4);
            if (block == 0)
                EXPECT_NE(be(crc, 0, 4), crc16(data));
            else
                EXPECT_EQ(be(crc, 0, 4), crc16(data));
        }
        sim.control_post("/sensors/kelvo3/faults",
                         {{"kind", "drop_link"}, {"after_bytes", 5000}, {"replug_after", 0.3}});
        port.exchange("dumpstart\n", "ackdumpstart");
        port.write("dump\n");
        // A full block is 2 bytes of length, 4096 of data and 4 of CRC: 4102.
        EXPECT_EQ(port.read_exact(4102).size(), 4102u);
        port.write("dump\n");
        std::string cut = port.read_exact(10000, 1.0);
        // The limit of 5000 counts data bytes only: the first block used up 4096, so 904 more come
        // after the 2 length bytes, 906 in all. Lengths, the first block's CRC and the
        // "ackdumpstart" sent earlier do not count.
        EXPECT_EQ(cut.size(), 2u + (5000 - 4096));  // the length, then the block breaks off
        wait_until([&] { return port.hung_up(); }, 3.0);
        EXPECT_TRUE(port.hung_up());
    }
    // port_of gives an empty path while the sensor is unplugged, so the test waits for a path
    // before it connects again.
    wait_until([&] { return !sim.port_of("kelvo3").empty(); });
    ASSERT_FALSE(sim.port_of("kelvo3").empty());
    EXPECT_EQ(sim.inspect("kelvo3")["memory"]["bytes"], used);  // nothing was lost on the sensor
    PtyTalker back(sim.port_of("kelvo3"));
    EXPECT_NE(back.exchange("s()\n", "====").find("used: " + std::to_string(used)),
              std::string::npos);
}

TEST(KelvoSimFaults, ServerErrorCodesStatusMessageAndS3Outage) {
    KelvoSim sim;
    // A count of 1 uses the fault up with the first request, and the second gets the normal
    // answer.
    sim.control_post("/server/faults", {{"path", "/time/stamp"}, {"status", 500}, {"count", 1}});
    EXPECT_EQ(sim.request("server", "GET", "/time/stamp").status, 500);
    EXPECT_EQ(sim.request("server", "GET", "/time/stamp").status, 200);
    // A server fault may also force a success code, while the S3 endpoint refuses a fault with
    // status 200, as the table of malformed requests shows.
    sim.control_post("/server/faults",
                     {{"path", "/api/chunkgroups"}, {"status", 201}, {"count", 1}});
    EXPECT_EQ(
        sim.request("server", "POST", "/api/chunkgroups", R"({"user": 1, "numchunks": 1})").status,
        201);

    sim.control_post("/server/status",
                     {{"status_message", "Down for maintenance"}, {"server_status", "Busy"}});
    EXPECT_EQ(sim.request("server", "GET", "/kelvosync/checkserver").body, "Down for maintenance");
    EXPECT_EQ(sim.request("server", "GET", "/kelvosync/check_status_version",
                          R"({"kelvosync_version": "5.1.14"})")
                  .json["server_status"],
              "Busy");

    // This fault has no count and is taken back by hand below; the 403 after that shows that
    // requests are judged normally again.
    sim.control_post("/s3/faults", {{"status", 503}});
    auto down = sim.request("s3", "GET", "/kelvo-uploads/mga_ano.ubx.z");
    EXPECT_EQ(down.status, 503);
    EXPECT_NE(down.body.find("ServiceUnavailable"), std::string::npos);
    sim.control_delete("/s3/faults");
    EXPECT_EQ(sim.request("s3", "GET", "/kelvo-uploads/mga_ano.ubx.z").status,
              403);  // unsigned: refused
}

TEST(KelvoSimConversation, OverTheAirUpdateRestartsTheSensorWithTheNewFirmware) {
    // A small world made for this test: a sensor at firmware 300 and a server that offers
    // partition 310 with 10000 bytes, a size that is no multiple of 4096.
    Json world = {
        {"server", {{"partitions", Json::array({{{"fwid", 310}, {"size", 10000}, {"seed", 3}}})}}},
        {"sensors", Json::array({{{"id", "k3"}, {"generation", 3}, {"fwid", 300}}})}};
    KelvoSim::Options options;
    options.world = world;
    KelvoSim sim(options);
    auto fw = sim.request("server", "GET", "/api/firmware/s3download?firmware=310&type=partition");
    ASSERT_EQ(fw.status, 200);
    ASSERT_EQ(fw.body.size(), 10000u);
    {
        PtyTalker port(sim.port_of("k3"));
        EXPECT_NE(port.exchange("otastart\n", "ackotastart").find("ackotastart"),
                  std::string::npos);
        for (size_t offset = 0, index = 0; offset < fw.body.size(); offset += 4096, ++index) {
            std::string block = fw.body.substr(offset, 4096);
            // The last block is filled with zeros to the full 4096 bytes: blocks 0 and 1 take 8192
            // of the 10000 bytes, and block 2 holds the other 1808 and 2288 zeros. The CRC that
            // comes back covers the filled block, so the comparison must use it too.
            block.resize(4096, '\0');
            port.write("ota\n" + be_bytes(index, 2) + be_bytes(5120, 2) + block);
            std::string ack = port.read_exact(4, 2.0);
            ASSERT_EQ(ack.size(), 4u);
            EXPECT_EQ(be(ack, 0, 4), crc16(block)) << "block " << index;
        }
        port.write("otadone\n");
        // The restart itself is the answer to "otadone", so the test waits for the terminal to go
        // and not for a text.
        wait_until([&] { return port.hung_up(); }, 5.0);
        EXPECT_TRUE(port.hung_up());  // the sensor restarts
    }
    wait_until([&] { return !sim.port_of("k3").empty(); });
    PtyTalker port(sim.port_of("k3"));
    EXPECT_NE(port.exchange("s()\n", "====").find("fwid: 310"), std::string::npos);
    EXPECT_EQ(sim.inspect("k3")["ota_result"], "installed 310");
}

TEST(KelvoSimConversation, ThirdGenerationServicesAssistanceDataClockSettingsAndPairing) {
    KelvoSim sim;
    PtyTalker port(sim.port_of("kelvo3"));
    EXPECT_NE(port.exchange("mgastart\n", "ackmgastart").find("ackmgastart"), std::string::npos);
    std::string data(7000, 'x');
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7);
    for (size_t offset = 0; offset < data.size(); offset += 5120) {
        std::string chunk = data.substr(offset, 5120);
        // Unlike the firmware blocks, the last piece is sent at its true length, which goes ahead
        // of it: 7000 bytes make 5120 and 1880.
        port.write("mga\n" + be_bytes(chunk.size(), 2) + chunk);
        std::string ack = port.read_exact(4, 2.0);
        ASSERT_EQ(ack.size(), 4u);
        EXPECT_EQ(be(ack, 0, 4), crc16(chunk));
    }
    EXPECT_NE(port.exchange("mgadone\n", "ackmgadone").find("ackmgadone"), std::string::npos);
    EXPECT_EQ(sim.inspect("kelvo3")["mga"]["bytes"], 7000);

    // The stamp is in GPS time, which runs 18 seconds ahead of UTC. The extra hour sets the
    // sensor's clock clearly apart from the machine's, so the status can match only if the stamp
    // was taken over.
    long gps = static_cast<long>(std::time(nullptr)) + 18 + 3600;
    EXPECT_NE(port.exchange("stamp" + std::to_string(gps) + "\n", "ackstamp").find("ackstamp"),
              std::string::npos);
    EXPECT_NE(port.exchange("tz-18000\n", "acktz").find("acktz"), std::string::npos);
    EXPECT_NE(port.exchange("serial3000999\n", "ack").find("ack"), std::string::npos);
    EXPECT_NE(port.exchange("org7\n", "ack").find("ack"), std::string::npos);
    EXPECT_NE(port.exchange("xappsimu gps\n", "ack").find("ack"), std::string::npos);
    auto status = key_lines(port.exchange("s()\n", "===="), ": ");
    // The sensor has to take the 18 seconds off again: they exceed the 3 seconds allowed here, so
    // leaving them in would fail.
    EXPECT_NEAR(std::stol(status["utc"]), std::time(nullptr) + 3600, 3);
    EXPECT_EQ(status["serial"], "3000999");
    EXPECT_EQ(status["org"], "7");
    EXPECT_EQ(status["xapps"], "imu gps");
    EXPECT_EQ(sim.inspect("kelvo3")["tz"], -18000.0);

    EXPECT_NE(port.exchange("pair\n", "ack").find("ack"), std::string::npos);
    // The connection is reported by the sensor on its own after the acknowledgement, so this reads
    // on without sending a command.
    EXPECT_NE(port.read_until("HR CONNECTED", 3.0).find("BLE | HR CONNECTED HRM-Pro"),
              std::string::npos);
    EXPECT_NE(port.exchange("s()\n", "====").find("HRM-Pro"), std::string::npos);
    EXPECT_NE(port.exchange("flash5\n", "ack").find("ack"), std::string::npos);
    EXPECT_EQ(sim.inspect("kelvo3")["flashing"], true);
    EXPECT_NE(port.exchange("unpair\n", "ack").find("ack"), std::string::npos);
    EXPECT_NE(port.exchange("s()\n", "====").find("etc.hr: {}"), std::string::npos);
}

TEST(KelvoSimFaults, SilenceGarbageCorruptionAndSlowReplies) {
    KelvoSim sim;
    PtyTalker port(sim.port_of("kelvo2"));
    // The undisturbed reply is the measure for the faults below, which are checked against its
    // length and its bytes.
    const std::string normal = port.exchange("\nver\n", "-ok-");
    ASSERT_NE(normal.find("-ok-"), std::string::npos);

    sim.control_post("/sensors/kelvo2/faults", {{"kind", "silence"}});
    EXPECT_EQ(port.exchange("\nver\n", "-ok-", 0.5), "");
    // Silence stays until it is switched off. The next question must then bring the normal reply
    // alone, with nothing left over from the one that went unanswered.
    sim.control_post("/sensors/kelvo2/faults", {{"kind", "silence"}, {"on", false}});
    EXPECT_EQ(port.exchange("\nver\n", "-ok-"), normal);

    sim.control_post("/sensors/kelvo2/faults",
                     {{"kind", "garbage"}, {"replies", 1}, {"bytes", 16}});
    std::string noisy = port.exchange("\nver\n", "-ok-");
    EXPECT_EQ(noisy.size(), normal.size() + 16);
    EXPECT_EQ(noisy.substr(16), normal);
    EXPECT_EQ(port.exchange("\nver\n", "-ok-"), normal);  // only the next reply

    sim.control_post("/sensors/kelvo2/faults", {{"kind", "corrupt"}, {"replies", 1}, {"every", 5}});
    // The changed bytes can fall inside "-ok-", so the wait is for a shorter mark and is limited
    // to half a second.
    std::string corrupt = port.exchange("\nver\n", "\n-", 0.5);
    // Equal sizes are required first, because the loop reads both strings with one index.
    ASSERT_EQ(corrupt.size(), normal.size());
    for (size_t i = 0; i < normal.size(); ++i) {
        // Positions count from 1: with every set to 5, the bytes at indexes 4, 9, 14 and so on
        // have bit 0x20 flipped.
        if ((i + 1) % 5 == 0)
            EXPECT_EQ(corrupt[i], static_cast<char>(normal[i] ^ 0x20)) << i;
        else
            EXPECT_EQ(corrupt[i], normal[i]) << i;
    }

    // One question is sent and its answer read in two steps: the first 0.3 seconds bring nothing,
    // and the second read, without asking again, gets the reply once the 0.8 seconds are over.
    sim.control_post("/sensors/kelvo2/faults", {{"kind", "slow"}, {"delay", 0.8}});
    EXPECT_EQ(port.exchange("\nver\n", "-ok-", 0.3), "");  // not yet
    EXPECT_EQ(port.read_until("-ok-", 2.0), normal);       // but it comes
    sim.control_delete("/sensors/kelvo2/faults");
    EXPECT_EQ(sim.inspect("kelvo2")["faults"]["slow"], 0.0);
}

TEST(KelvoSimProgram, PacedPortsStillCarryEveryByte) {
    Json world = {
        {"pace", true},
        {"sensors",
         Json::array(
             {{{"id", "k3"}, {"generation", 3}, {"memory", {{"generate", {{"bytes", 20000}}}}}}})}};
    KelvoSim::Options options;
    options.world = world;
    KelvoSim sim(options);
    PtyTalker port(sim.port_of("k3"));
    port.exchange("dumpstart\n", "ackdumpstart");
    size_t total = 0;
    for (;;) {
        port.write("dump\n");
        size_t length = be(port.read_exact(2, 2.0), 0, 2);
        if (length == 0) break;
        std::string data = port.read_exact(length, 2.0);
        ASSERT_EQ(data.size(), length);
        EXPECT_EQ(be(port.read_exact(4, 2.0), 0, 4), crc16(data));
        total += length;
    }
    // The total is compared with what the sensor says it holds, not with the 20000 asked for when
    // the memory was generated.
    EXPECT_EQ(static_cast<long>(total), sim.inspect("k3")["memory"]["bytes"].get<long>());
}

TEST(KelvoSimProgram, ABadWorldFileIsRefusedWithAMessage) {
    // The process number in the name keeps test runs side by side from sharing the folder.
    std::string dir =
        (fs::temp_directory_path() / ("kelvo-sim-bad-" + std::to_string(::getpid()))).string();
    fs::create_directories(dir);
    // Each world is paired with a text that the error message has to contain, so that a refusal
    // for some other reason is noticed.
    const std::pair<std::string, std::string> worlds[] = {
        {"{not json", "not JSON"},
        {R"([1, 2])", "map"},
        {R"({"sensors": [{"generation": 2}]})", "id"},
        {R"({"sensors": [{"id": "a", "generation": 7}]})", "generation"},
        {R"({"sensors": [{"id": "a", "generation": 2, "ftdi": "short"}]})", "ftdi"},
        {R"({"sensors": [{"id": "a", "generation": 2, "ftdi": "zqk2AAAAA", "memory": {"records": [5]}}]})",
         "records"},
        {R"({"sensors": [{"id": "a", "generation": 3, "mac": "nonsense"}]})", "mac"},
        {R"({"sensors": [{"id": "a", "generation": 2, "ftdi": "zqk2AAAAA"}, {"id": "a", "generation": 1, "ftdi": "zqk1BBBBB"}]})",
         "two sensors"},
        {R"({"server": {"credentials": {"bucket": "Bad_Bucket"}}})", "bucket"},
        {R"({"sensors": [{"id": "a", "generation": 2, "ftdi": "zqk2AAAAA", "memory": {"generate": {"sessions": [{"kinds": {"99": 1}}]}}}]})",
         "99"},
    };
    for (const auto& [text, says] : worlds) {
        // The temporary stream closes at the end of the statement, so the file is complete before
        // the program starts.
        std::ofstream(dir + "/world.json") << text;
        // run waits for the program to end. A world that was accepted would start the simulator,
        // which goes on until it is stopped, so the test would stand still here instead of
        // failing.
        int status = run(KelvoSim::executable() + " --world " + dir + "/world.json --dir " + dir +
                         " > " + dir + "/out.txt 2> " + dir + "/err.txt");
        EXPECT_EQ(status, 2) << text;
        std::ifstream out(dir + "/out.txt"), err(dir + "/err.txt");
        std::string out_text((std::istreambuf_iterator<char>(out)), {});
        std::string err_text((std::istreambuf_iterator<char>(err)), {});
        EXPECT_EQ(out_text, "") << text;  // no ready line
        EXPECT_NE(err_text.find(says), std::string::npos) << text << " -> " << err_text;
    }
    // A missing world file and an unknown option end with the same code 2 as a bad world.
    EXPECT_EQ(run(KelvoSim::executable() + " --world " + dir + "/missing.json > /dev/null 2>&1"),
              2);
    EXPECT_EQ(run(KelvoSim::executable() + " --frobnicate > /dev/null 2>&1"), 2);
    fs::remove_all(dir);
}

TEST(KelvoSimControl, UnplugReplaceMemoryAndPlugAgain) {
    KelvoSim sim;
    {
        PtyTalker port(sim.port_of("kelvo2"));
        sim.control_post("/sensors/kelvo2/unplug");
        EXPECT_TRUE(port.hung_up());
    }
    EXPECT_EQ(sim.port_of("kelvo2"), "");
    Json sensors = sim.control_get("/sensors")["sensors"];
    for (const auto& s : sensors) {
        if (s["id"] == "kelvo2") {
            EXPECT_EQ(s["plugged"], false);
        }
    }

    // Two records of the test's choice (a 16-byte record 73 each, check bytes included).
    std::string a =
        std::string("ib", 2) + '\x49' + std::string("\x00\x0a", 2) + std::string(10, '\x01');
    std::string b =
        std::string("ib", 2) + '\x49' + std::string("\x00\x0a", 2) + std::string(10, '\x02');
    // The check byte is the XOR of the 15 bytes before it. For both records it is 0x48: "i", "b",
    // 0x49 and 0x0A give 0x48, and ten equal payload bytes cancel out.
    for (std::string* f : {&a, &b}) {
        unsigned char x = 0;
        for (unsigned char c : *f) x ^= c;
        *f += static_cast<char>(x);
    }
    // Plain base64: three bytes become four characters, and missing bytes at the end become "=". A
    // 16-byte record makes five full groups and one single byte, so 24 characters that end in
    // "==".
    auto b64 = [](const std::string& s) {
        static const char* t = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
        std::string out;
        for (size_t i = 0; i < s.size(); i += 3) {
            unsigned v = static_cast<unsigned char>(s[i]) << 16;
            if (i + 1 < s.size()) v |= static_cast<unsigned char>(s[i + 1]) << 8;
            if (i + 2 < s.size()) v |= static_cast<unsigned char>(s[i + 2]);
            out += t[(v >> 18) & 63];
            out += t[(v >> 12) & 63];
            out += i + 1 < s.size() ? t[(v >> 6) & 63] : '=';
            out += i + 2 < s.size() ? t[v & 63] : '=';
        }
        return out;
    };
    // The memory is replaced while the sensor is unplugged: the control endpoint works on it
    // without a port.
    auto put = sim.request("control", "PUT", "/sensors/kelvo2/memory",
                           Json{{"records", {b64(a), b64(b)}}}.dump());
    ASSERT_EQ(put.status, 200) << put.body;
    EXPECT_EQ(sim.control_get("/sensors/kelvo2/memory")["records"], Json::array({b64(a), b64(b)}));

    sim.control_post("/sensors/kelvo2/plug");
    ASSERT_NE(sim.port_of("kelvo2"), "");
    PtyTalker port(sim.port_of("kelvo2"));
    EXPECT_EQ(key_lines(port.exchange("s\n", "-ok-"), ":")["write"], "32");
    // Compared as a whole: the echo, both records byte for byte with nothing between them, and the
    // end mark. Their two times 16 bytes are the 32 that the status gave.
    EXPECT_EQ(port.exchange("\ndb100\n", "-ok-"), "<db100\r\n" + a + b + "-ok-\r\n");
}

TEST(KelvoSimProgram, AWorldOfTheTestsOwnStartsFromTheDefaultWorld) {
    Json world = KelvoSim::default_world();
    ASSERT_EQ(world["sensors"].size(), 4u);
    // s is a reference, so the changes go into world itself and not into a copy.
    for (auto& s : world["sensors"]) {
        if (s["id"] == "kelvo2") s["plugged"] = false;
        if (s["id"] == "kelvo1") s["server"]["userid"] = nullptr;
    }
    KelvoSim::Options options;
    options.world = world;
    KelvoSim sim(options);
    // An unplugged sensor still belongs to the world but has no port, so its path is empty.
    EXPECT_EQ(sim.port_of("kelvo2"), "");
    EXPECT_NE(sim.port_of("kelvo1"), "");
    EXPECT_TRUE(sim.control_get("/server/db")["devices"]["1100231"]["userid"].is_null());
}
