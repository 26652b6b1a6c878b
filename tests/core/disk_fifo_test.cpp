/*
 * Checks DiskFIFO, a queue of JSON values with the oldest in front. Tables of counts run pops,
 * which removes what it returns, and peeks, which only reads, against a fresh buffer of four
 * items. Further tests cover single items, direct access through array() and replacing the content
 * with a list. The path and name given to the constructor do not link buffers: two with the same
 * pair stay separate.
 */
#include "core/disk_fifo.h"

#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace kelvo {
namespace {

using Seq = DiskFIFO::Sequence;

// A buffer holding "a", "b", "c", "d" (oldest first).
DiskFIFO abcd() {
    DiskFIFO fifo;
    for (const char* s : {"a", "b", "c", "d"}) fifo.push(s);
    return fifo;
}

Seq seq(std::initializer_list<const char*> items) {
    Seq out;
    for (const char* s : items) out.emplace_back(s);
    return out;
}

struct PopsCase {
    std::string label;
    // No count means everything. A negative count works out as size plus n: -1 on four items takes
    // the oldest 3, and a result below zero takes nothing.
    std::optional<long> n;
    Seq returned;
    Seq left;
};

TEST(DiskFIFO, PopsTakesASliceFromTheOldest) {
    // The last row matters because the smallest long has no positive counterpart, so code that
    // negates the count would overflow.
    const std::vector<PopsCase> cases = {
        {"none takes all in arrival order", std::nullopt, seq({"a", "b", "c", "d"}), {}},
        {"zero takes nothing", 0, {}, seq({"a", "b", "c", "d"})},
        {"two takes the oldest two", 2, seq({"a", "b"}), seq({"c", "d"})},
        {"negative keeps the newest |n|", -1, seq({"a", "b", "c"}), seq({"d"})},
        {"negative beyond the content takes nothing", -9, {}, seq({"a", "b", "c", "d"})},
        {"over-count takes what there is", 9, seq({"a", "b", "c", "d"}), {}},
        {"most negative count", std::numeric_limits<long>::min(), {}, seq({"a", "b", "c", "d"})},
    };
    for (const auto& c : cases) {
        // Each row needs a new buffer, since pops changes it. Checking both the returned and the
        // remaining items shows that none is lost or doubled.
        DiskFIFO fifo = abcd();
        EXPECT_EQ(fifo.pops(c.n), c.returned) << c.label;
        EXPECT_EQ(fifo.array(), c.left) << c.label;
    }
}

struct PeeksCase {
    std::string label;
    std::optional<long> firstn;
    // Acts like a slice that starts at index -lastn: 2 starts two from the end, -1 starts at index
    // 1 and drops the oldest, and 0 starts at the front. So 0 gives everything here, but nothing
    // for firstn.
    std::optional<long> lastn;
    Seq returned;
};

TEST(DiskFIFO, PeeksReturnsASliceAndRemovesNothing) {
    const std::vector<PeeksCase> cases = {
        {"neither gives everything", std::nullopt, std::nullopt, seq({"a", "b", "c", "d"})},
        {"first 0 gives nothing", 0, std::nullopt, {}},
        {"first 2", 2, std::nullopt, seq({"a", "b"})},
        {"first over-count", 9, std::nullopt, seq({"a", "b", "c", "d"})},
        {"first negative drops the newest", -1, std::nullopt, seq({"a", "b", "c"})},
        {"first wins over last", 1, 1, seq({"a"})},
        {"last 0 gives everything", std::nullopt, 0, seq({"a", "b", "c", "d"})},
        {"last 2", std::nullopt, 2, seq({"c", "d"})},
        {"last over-count", std::nullopt, 9, seq({"a", "b", "c", "d"})},
        {"last negative drops the oldest", std::nullopt, -1, seq({"b", "c", "d"})},
        {"most negative last", std::nullopt, std::numeric_limits<long>::min(), {}},
    };
    for (const auto& c : cases) {
        // Being const, the buffer can be passed to peeks only if reading needs no change to it.
        const DiskFIFO fifo = abcd();
        EXPECT_EQ(fifo.peeks(c.firstn, c.lastn), c.returned) << c.label;
        EXPECT_EQ(fifo.N(), 4u) << c.label;
    }
}

TEST(DiskFIFO, PopAndPeekWalkFromTheOldest) {
    DiskFIFO fifo = abcd();
    EXPECT_EQ(fifo.peek(), "a");
    EXPECT_EQ(fifo.peek(3), "d");
    EXPECT_THROW(fifo.peek(4), std::out_of_range);
    // A negative index does not count from the end; with four items only 0 to 3 are valid.
    EXPECT_THROW(fifo.peek(-1), std::out_of_range);
    EXPECT_EQ(fifo.pop(), Json("a"));
    EXPECT_EQ(fifo.peek(), "b");
    EXPECT_EQ(fifo.N(), 3u);

    DiskFIFO empty;
    // An empty buffer is an ordinary result for pop, whereas peek below throws.
    EXPECT_EQ(empty.pop(), std::nullopt);
    EXPECT_EQ(empty.N(), 0u);
    EXPECT_THROW(empty.peek(), std::out_of_range);
}

TEST(DiskFIFO, ArrayIsTheBufferItself) {
    DiskFIFO fifo("/nowhere", "ignored");
    fifo.push("QUJD");
    fifo.push(Json{{"line", "$GPRMC,1"}});
    // array() returns a reference, so an item added through it counts at once in N() and peek().
    fifo.array().push_back("added through the reference");
    EXPECT_EQ(fifo.N(), 3u);
    EXPECT_EQ(fifo.peek(1), (Json{{"line", "$GPRMC,1"}}));
    EXPECT_EQ(fifo.peek(2), "added through the reference");
}

TEST(DiskFIFO, ArrayWriteTakesOnlyLists) {
    DiskFIFO fifo = abcd();
    // Text, an object and null are ignored without an error, and the content stays.
    fifo.array(Json("text"));
    fifo.array(Json{{"k", "v"}});
    fifo.array(Json());
    EXPECT_EQ(fifo.array(), seq({"a", "b", "c", "d"}));

    // A list replaces the content and is not appended. An empty list therefore clears the buffer,
    // unlike null.
    fifo.array(Json::array({"x", {{"k", 1}}}));
    EXPECT_EQ(fifo.array(), (Seq{"x", Json{{"k", 1}}}));

    fifo.array(Json::array());
    EXPECT_EQ(fifo.N(), 0u);
}

TEST(DiskFIFO, BuffersNeverShareContent) {
    DiskFIFO first("/same", "name");
    DiskFIFO second("/same", "name");
    first.push("only here");
    EXPECT_EQ(second.N(), 0u);
}

}  // namespace
}  // namespace kelvo
