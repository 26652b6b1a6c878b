/*
 * Checks the named stores behind GlobalPickle() by comparing what the calls return with the bytes
 * that lie in a temporary folder. The fixture points the global at a new folder for each test, and
 * its helpers write and read the files directly, past the store. Some stores, such as devicedic,
 * hold CBOR, while others, such as userinfo, hold JSON text as hexadecimal digits, so damage and
 * value kinds are tried on both. A test that wants a value to come from disk calls
 * reset_GlobalPickle with the same folder again before reading. Read and flush errors come from a
 * failing file system that is installed for one scope.
 */
#include "core/global_pickle.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "failing_file_system.h"
#include "temp_folder.h"

namespace kelvo {
namespace {
namespace fs = std::filesystem;

// Gives each test its own folder and its own state of the global store. TearDown resets the global
// first and deletes the folder after that, so the global has left the folder by the time it goes.
class GlobalPickleTest : public ::testing::Test {
  protected:
    void SetUp() override {
        dir_ = testing::make_temp_folder("pickle-test-");
        // A fatal failure in SetUp keeps gtest from running the test body, so no test builds its
        // paths on an empty folder name.
        ASSERT_FALSE(dir_.empty());
        reset_GlobalPickle(dir_);
    }
    void TearDown() override {
        reset_GlobalPickle();
        fs::remove_all(dir_);
    }

    fs::path file(const std::string& name) const { return dir_ / (name + ".pkl"); }
    // The stream is a temporary that closes at the end of the statement, so the content is
    // complete on disk before the store is asked. Binary mode keeps line-end bytes as given on
    // Windows.
    void write_raw(const std::string& name, const std::string& content) const {
        std::ofstream(file(name), std::ios::binary) << content;
    }
    // A file that cannot be opened gives an empty string, so a caller must make sure separately
    // that there was content.
    std::string read_raw(const std::string& name) const {
        std::ifstream in(file(name), std::ios::binary);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }

    // The files beside the stores that hold a damaged store's content.
    std::vector<std::string> set_aside(const std::string& name) const {
        std::vector<std::string> contents;
        // Searching backwards from position 0 can match only at the start of the name, which makes
        // this a prefix test. The folder is walked in no fixed order, so with several matches the
        // result has none either.
        for (const auto& entry : fs::directory_iterator(dir_))
            if (entry.path().filename().string().rfind(name + ".pkl.damaged-", 0) == 0) {
                std::ifstream in(entry.path(), std::ios::binary);
                contents.emplace_back(std::istreambuf_iterator<char>(in),
                                      std::istreambuf_iterator<char>());
            }
        return contents;
    }

    fs::path dir_;
};

TEST_F(GlobalPickleTest, GetReturnsTheDefaultUnlessTheStoredValueHasItsType) {
    auto& pickle = GlobalPickle();
    EXPECT_EQ(pickle.get("devicedic"), Json::object());
    EXPECT_EQ(pickle.get("devicedic", Json::array({"none yet"})), Json::array({"none yet"}));

    pickle.set("devicedic", Json::array({1, 2}));
    // The default is an empty map when none is given. The stored list is not a map, so the default
    // comes back, but the list stays stored and is returned below once the default is a list.
    EXPECT_EQ(pickle.get("devicedic"), Json::object());
    EXPECT_EQ(pickle.get("devicedic", Json{{"a", 1}}), (Json{{"a", 1}}));
    EXPECT_EQ(pickle.get("devicedic", Json::array()), Json::array({1, 2}));

    pickle.set("devicedic", nullptr);
    // A stored null has the type of neither a list nor a map, so it reads like a store that was
    // never written.
    EXPECT_EQ(pickle.get("devicedic", Json::array({9})), Json::array({9}));

    // An integer is an integer whether it was stored signed or not; a float is not one.
    pickle.set("fsmupdater", 5);
    EXPECT_EQ(pickle.get("fsmupdater", -1), 5);
    // The stored 5 is not converted to fit the default: it does not become 5.0 here, nor true for
    // the boolean below.
    EXPECT_EQ(pickle.get("fsmupdater", 0.5), 0.5);
    EXPECT_EQ(pickle.get("fsmupdater", false), false);
}

TEST_F(GlobalPickleTest, SetkeyOnANeverWrittenStoreCreatesAOneMemberMap) {
    auto& pickle = GlobalPickle();
    // Reading a member of an absent store gives null and must not create the file as a side
    // effect.
    EXPECT_EQ(pickle.getkey("devicedic", "zqk2A0001"), nullptr);
    EXPECT_FALSE(fs::exists(file("devicedic")));

    pickle.setkey("devicedic", "zqk2A0001", Json{{"owner", "ann"}});
    EXPECT_EQ(pickle.get("devicedic"), (Json{{"zqk2A0001", {{"owner", "ann"}}}}));
    EXPECT_EQ(pickle.getkey("devicedic", "zqk2A0001"), (Json{{"owner", "ann"}}));
    EXPECT_EQ(pickle.getkey("devicedic", "other"), nullptr);

    // A store holding something else than a map has no members and starts over; the old
    // value is kept aside.
    pickle.set("uploadqueue", Json::array({"x"}));
    EXPECT_EQ(pickle.getkey("uploadqueue", "0"), nullptr);
    // Adding a member needs a map, and the list ["x"] cannot take one, so the store becomes {"k":
    // 1} and the list moves to a file of its own.
    pickle.setkey("uploadqueue", "k", 1);
    EXPECT_EQ(pickle.get("uploadqueue"), (Json{{"k", 1}}));
    EXPECT_EQ(set_aside("uploadqueue").size(), 1u);
}

TEST_F(GlobalPickleTest, DamagedFileReadsAsMissingAndIsMovedAside) {
    struct Damage {
        std::string store;
        std::string content;
    };
    // The empty content shows that an empty file counts as damaged, not as missing: it must be
    // moved aside as well. The byte a0 alone is a complete empty map, so only the 00 after it is
    // wrong. Likewise 7B7D would be a valid {}, so only the lower case makes 7b7d fail.
    const std::vector<Damage> cases = {
        {"devicedic", ""},
        {"devicedic", "not cbor at all"},
        {"devicedic", std::string("\xa1\x61", 2)},  // map cut short
        {"devicedic", std::string("\xa0\x00", 2)},  // trailing byte
        {"userinfo", "7B7D0"},                      // odd length
        {"userinfo", "7b7d"},                       // lower case
        {"userinfo", "ZZ"},                         // not hexadecimal
        {"userinfo", "7B2261"},                     // {"a : JSON cut short
        {"userinfo", "{}"},                         // JSON that was never encoded
    };
    for (const auto& c : cases) {
        // A fresh global for each case keeps a value of the case before from answering for the
        // file written next.
        reset_GlobalPickle(dir_);
        auto& pickle = GlobalPickle();
        write_raw(c.store, c.content);
        EXPECT_EQ(pickle.get(c.store), Json::object()) << c.store << ": " << c.content;
        EXPECT_EQ(pickle.getkey(c.store, "a"), nullptr) << c.store << ": " << c.content;
        pickle.setkey(c.store, "a", "fresh");
        EXPECT_EQ(pickle.get(c.store), (Json{{"a", "fresh"}})) << c.store << ": " << c.content;
        // Three calls have used the store since the file was written, yet exactly one file may lie
        // aside, with the damaged bytes unchanged. The first read moves it, and the later calls
        // find either no file or the new one.
        EXPECT_THAT(set_aside(c.store), ::testing::ElementsAre(c.content)) << c.content;
        // The folder is emptied because set_aside would otherwise count the files of earlier cases
        // with the same store name.
        for (const auto& entry : fs::directory_iterator(dir_)) fs::remove(entry.path());
    }
}

// Lengths and nesting a damaged or planted file may claim: each reads as damaged, without an
// exception, a huge allocation or a stack overflow.
TEST_F(GlobalPickleTest, HugeLengthsAndDeepNestingReadAsDamaged) {
    // Encodes as the encoded stores do, two upper-case digits for a byte with the high half first:
    // '[' is 0x5B and becomes "5B". Taking the characters as unsigned keeps bytes from 0x80 up
    // from giving a negative index.
    const auto hex = [](const std::string& text) {
        static constexpr char kDigits[] = "0123456789ABCDEF";
        std::string out;
        for (unsigned char c : text) {
            out.push_back(kDigits[c >> 4]);
            out.push_back(kDigits[c & 0x0F]);
        }
        return out;
    };
    // Eight bytes of ff are the length field of a CBOR header in its longest form, which makes the
    // length 2^64-1.
    const std::string eight_ff(8, '\xff');
    struct Hostile {
        std::string store;
        std::string label;
        std::string content;
    };
    // The length 03 e8 is 1000, with only the members 1, 2 and 3 behind it. Each 81 opens a list
    // of one member, so 200000 of them closed by a 00 are well-formed, and only the depth makes
    // the file unacceptable. In the text that is not UTF-8, c3 announces a second byte that 28
    // cannot be. Literals with a 00 inside or at the end need their length spelled out, since a
    // plain C string would stop there.
    const std::vector<Hostile> cases = {
        {"devicedic", "list of 2^64-1 members", "\x9b" + eight_ff},
        {"devicedic", "map of 2^64-1 members", "\xbb" + eight_ff},
        {"devicedic", "byte string of 2^64-1 bytes", "\x5b" + eight_ff},
        {"devicedic", "text of 2^32-1 bytes", std::string("\x7a\xff\xff\xff\xff", 5) + "abc"},
        {"devicedic", "list of 1000 members, three present",
         std::string("\x99\x03\xe8\x01\x02\x03", 6)},
        {"devicedic", "lists nested 200000 deep", std::string(200000, '\x81') + '\x00'},
        {"devicedic", "tags nested 200000 deep", std::string(200000, '\xc6') + '\x00'},
        {"devicedic", "text that is not UTF-8", std::string("\xa1\x61k\x62\xc3\x28", 6)},
        {"userinfo", "JSON nested 200000 deep",
         hex(std::string(200000, '[') + std::string(200000, ']'))},
    };
    for (const auto& c : cases) {
        reset_GlobalPickle(dir_);
        write_raw(c.store, c.content);
        EXPECT_EQ(GlobalPickle().get(c.store), Json::object()) << c.label;
        EXPECT_EQ(set_aside(c.store).size(), 1u) << c.label;
        for (const auto& entry : fs::directory_iterator(dir_)) fs::remove(entry.path());
    }
    // Nesting as deep as the stores ever need still reads.
    Json deep = 1;
    // Wraps the number 1 in 60 lists. Json::array is written out because a single value in plain
    // braces may be taken as a copy of that value instead of a list around it.
    for (int i = 0; i < 60; ++i) deep = Json::array({deep});
    GlobalPickle().set("devicedic", deep);
    GlobalPickle().set("userinfo", deep);
    reset_GlobalPickle(dir_);
    // The list default is needed here: with the usual map default, the type rule would return an
    // empty map even if the file had been read correctly.
    EXPECT_EQ(GlobalPickle().get("devicedic", Json::array()), deep);
    EXPECT_EQ(GlobalPickle().get("userinfo", Json::array()), deep);
}

// A file that is there but cannot be read is not a missing file: a change of one member must
// not replace the whole store (the upload ledger) by a map of that member.
TEST_F(GlobalPickleTest, AFileThatCannotBeReadIsNeverReplaced) {
    auto& pickle = GlobalPickle();
    pickle.setkey("acknowledgeduploads", "kelvo2:1", "one");
    pickle.setkey("acknowledgeduploads", "kelvo2:2", "two");
    const std::string before = read_raw("acknowledgeduploads");
    {
        testing::FailingFileSystem failing(testing::FailingFileSystem::Step::read,
                                           "acknowledgeduploads");
        // The failing file system is in force until this block ends, so the checks after it meet
        // working reads again.
        ScopedFileSystem scoped(failing);
        EXPECT_THROW(pickle.setkey("acknowledgeduploads", "kelvo2:3", "three"), GlobalPickleError);
        EXPECT_THROW(pickle.delkey("acknowledgeduploads", "kelvo2:1"), GlobalPickleError);
        // Readers get the default, as for a missing file.
        EXPECT_EQ(pickle.getkey("acknowledgeduploads", "kelvo2:1"), nullptr);
        EXPECT_EQ(pickle.get("acknowledgeduploads"), Json::object());
        // Each of the four calls above must have reached the failing read. The bound is a lower
        // one because a call may try more than once.
        EXPECT_GE(failing.failures(), 4);
    }
    EXPECT_EQ(read_raw("acknowledgeduploads"), before);
    EXPECT_TRUE(set_aside("acknowledgeduploads").empty());
    // The same global, without a reset, returns both members again, so a failed read leaves no
    // lasting mark on the store.
    EXPECT_EQ(pickle.get("acknowledgeduploads"), (Json{{"kelvo2:1", "one"}, {"kelvo2:2", "two"}}));
}

TEST_F(GlobalPickleTest, AFailedWriteKeepsTheOldValueAndIsReported) {
    auto& pickle = GlobalPickle();
    pickle.setkey("devicedic", "a", 1);
    testing::FailingFileSystem failing(testing::FailingFileSystem::Step::sync, "devicedic");
    ScopedFileSystem scoped(failing);
    // The message has to name the file, so that a report tells which store was not saved.
    EXPECT_THAT([&] { pickle.setkey("devicedic", "b", 2); },
                ::testing::ThrowsMessage<GlobalPickleError>(
                    ::testing::HasSubstr("cannot flush " + file("devicedic").string())));
    // The new map with both members never took the place of the old one, neither in the file nor
    // in what a reader gets. The failing file system is still installed during this read.
    EXPECT_EQ(pickle.get("devicedic"), (Json{{"a", 1}}));
}

TEST_F(GlobalPickleTest, UnfinishedNewFilesOfAnEarlierRunGoAtFirstUse) {
    const auto old = fs::file_time_type::clock::now() - std::chrono::hours(1);
    for (const char* name : {"devicedic.pkl.tmp-Ab12Cd", "devicedic.pkl.Xy34Zw"}) {
        std::ofstream(dir_ / name) << "half";
        // The time is set after the write, because writing would bring it back to now. An hour of
        // age lets the file pass for a leftover and not for one being written at this moment.
        fs::last_write_time(dir_ / name, old);
    }
    // A mere read is enough to trigger the cleaning, and the half-written content is not taken for
    // the store's value.
    EXPECT_EQ(GlobalPickle().get("devicedic"), Json::object());
    EXPECT_FALSE(fs::exists(dir_ / "devicedic.pkl.tmp-Ab12Cd"));
    EXPECT_FALSE(fs::exists(dir_ / "devicedic.pkl.Xy34Zw"));
}

TEST_F(GlobalPickleTest, EncodedStoreKeepsHexOfTheJsonText) {
    auto& pickle = GlobalPickle();
    const Json user = {{"username", "\xc3\x85sa"},
                       {"1", 2},  // keys are text; a number given as key comes back as this text
                       {"token", nullptr},
                       {"ids", {3, -4, 2.5, true}},
                       {"nested", {{"z", 1}, {"a", 2}}}};
    pickle.set("userinfo", user);

    const std::string raw = read_raw("userinfo");
    ASSERT_FALSE(raw.empty());
    EXPECT_EQ(raw.find_first_not_of("0123456789ABCDEF"), std::string::npos) << raw;
    std::string text;
    // Turns each pair of digits back into one byte, for example "7B" into 123, which is '{'.
    for (std::size_t i = 0; i < raw.size(); i += 2)
        text.push_back(static_cast<char>(std::stoi(raw.substr(i, 2), nullptr, 16)));
    EXPECT_EQ(Json::parse(text), user);

    reset_GlobalPickle(dir_);  // read back from the file, not from memory
    const Json back = GlobalPickle().get("userinfo");
    EXPECT_EQ(back, user);
    // Comparing the texts makes the order visible: in "nested", z must still come before a and not
    // be sorted behind it.
    EXPECT_EQ(back.dump(), user.dump());  // member order kept
}

TEST_F(GlobalPickleTest, EncodedStoreRefusesBytesAndKeepsTheOldValue) {
    auto& pickle = GlobalPickle();
    pickle.set("apppreferences", Json{{"theme", "dark"}});
    // JSON text has no form for raw bytes, so the encoded store has to throw, and it must do so
    // before the existing file is touched.
    EXPECT_THROW(pickle.setkey("apppreferences", "icon", Json::binary({1, 2, 3})),
                 GlobalPickleError);
    EXPECT_EQ(pickle.get("apppreferences"), (Json{{"theme", "dark"}}));
}

TEST_F(GlobalPickleTest, PlainStoreCarriesBytesAndEveryValueKind) {
    auto& pickle = GlobalPickle();
    std::vector<std::uint8_t> image(70000);
    // The cast keeps the low eight bits, so index 37 gives 259 and is stored as 3. As 7 is odd,
    // 256 steps in a row pass through every byte value. The size of 70000 is above 65535 and so
    // needs a CBOR length of four bytes.
    for (std::size_t i = 0; i < image.size(); ++i) image[i] = static_cast<std::uint8_t>(i * 7);
    image[0] = 0;
    image[1] = 0xFF;
    pickle.setkey("firmwaredic", "a1b2c3", Json::binary(image));
    // The big value is 2^64-1, the largest unsigned 64-bit number. The negative one is -(2^53+1),
    // which a double would round to -9007199254740992, so a detour through floating point would
    // show.
    const Json record = {
        {"text", "t"},  {"big", 18446744073709551615ULL},  {"neg", -9007199254740993LL},
        {"float", 0.1}, {"flags", {true, false, nullptr}}, {"empty", Json::object()}};
    pickle.setkey("firmwaredic", "record", record);

    reset_GlobalPickle(dir_);
    const Json back = GlobalPickle().getkey("firmwaredic", "a1b2c3");
    ASSERT_TRUE(back.is_binary());
    // The JSON library's binary type derives from the byte vector and adds a subtype. The cast
    // compares the bytes alone.
    EXPECT_EQ(static_cast<const std::vector<std::uint8_t>&>(back.get_binary()), image);
    EXPECT_EQ(GlobalPickle().getkey("firmwaredic", "record"), record);
}

TEST_F(GlobalPickleTest, NoWorkFilesRemain) {
    auto& pickle = GlobalPickle();
    pickle.set("devicedic", Json{{"a", 1}});
    // The first set creates the file and this one replaces it, so the temporary files of both
    // paths would show up in the listing.
    pickle.set("devicedic", Json{{"a", 2}});
    pickle.set("userinfo", Json{{"u", 1}});
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir_))
        names.push_back(entry.path().filename().string());
    EXPECT_THAT(names, ::testing::UnorderedElementsAre("devicedic.pkl", "userinfo.pkl"));
}

TEST_F(GlobalPickleTest, UnknownStoreNameIsAnError) {
    auto& pickle = GlobalPickle();
    // The whole text must match, so changing the wording of this error breaks the test.
    const auto not_found = ::testing::ThrowsMessage<GlobalPickleError>(
        ::testing::StrEq("Global pickle nosuch not found!"));
    EXPECT_THAT([&] { pickle.get("nosuch"); }, not_found);
    EXPECT_THAT([&] { pickle.set("nosuch", 1); }, not_found);
    EXPECT_THAT([&] { pickle.getkey("nosuch", "k"); }, not_found);
    EXPECT_THAT([&] { pickle.setkey("nosuch", "k", 1); }, not_found);
    EXPECT_FALSE(fs::exists(file("nosuch")));
}

TEST_F(GlobalPickleTest, WriteIntoAMissingFolderFailsAndReadsGiveTheDefault) {
    reset_GlobalPickle(dir_ / "missing");
    // The store does not create the folder it was given. A write reports that, while a read treats
    // it like a store without a file.
    EXPECT_THROW(GlobalPickle().set("devicedic", Json{{"a", 1}}), GlobalPickleError);
    EXPECT_EQ(GlobalPickle().get("devicedic"), Json::object());
}

TEST_F(GlobalPickleTest, ConcurrentSetkeysOnOneStoreLoseNothing) {
    auto& pickle = GlobalPickle();
    constexpr int kThreads = 16;
    constexpr int kKeysEach = 8;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // The thread number is captured by value because the loop changes it while the threads
        // run. The store can be captured by reference since the threads are joined before the test
        // ends.
        threads.emplace_back([&pickle, t] {
            for (int k = 0; k < kKeysEach; ++k)
                pickle.setkey(
                    "firmwaredic", std::to_string(t) + "-" + std::to_string(k),
                    Json::binary({static_cast<std::uint8_t>(t), static_cast<std::uint8_t>(k)}));
        });
    }
    for (auto& thread : threads) thread.join();

    const Json all = pickle.get("firmwaredic");
    // A setkey reads the map, adds a member and writes the map back. If two of them overlapped,
    // both would start from the same map and the later write would drop the other's member,
    // leaving fewer than 16 * 8 = 128.
    ASSERT_EQ(all.size(), static_cast<std::size_t>(kThreads * kKeysEach));
    for (int t = 0; t < kThreads; ++t)
        for (int k = 0; k < kKeysEach; ++k)
            EXPECT_EQ(all.at(std::to_string(t) + "-" + std::to_string(k)),
                      Json::binary({static_cast<std::uint8_t>(t), static_cast<std::uint8_t>(k)}));
}

TEST_F(GlobalPickleTest, DefaultFolderIsTheDataDirectory) {
    const fs::path before = fs::current_path();
    // The default folder is relative to the working directory, which belongs to the whole process.
    // It is therefore changed only while the path is worked out and put back before the check.
    fs::current_path(dir_);
    const fs::path where = PickleItem("devicedic", false).filepath();
    fs::current_path(before);
    EXPECT_EQ(where, dir_ / ".sandbox" / "devicedic.pkl");
}

}  // namespace
}  // namespace kelvo
