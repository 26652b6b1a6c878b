// From the raw download replies of a full sensor memory (8 MiB) to the compressed upload
// payload, and the offline path (decoded maps, saved-file text). Memory is the heap in use
// (allocator sizes, zlib's state included), counted by heap_meter.
#include <benchmark/benchmark.h>
#include <zlib.h>

#include <string>
#include <vector>

#include "core/disk_fifo.h"
#include "formats/chunk_reply.h"
#include "formats/json_forms.h"
#include "formats/record_builder.h"
#include "formats/saved_records.h"
#include "heap_meter.h"

namespace kelvo {
namespace {

using testing::RecordBuilder;

constexpr std::size_t kSensorMemory = 8u << 20;
constexpr int kRecordsPerChunk = 100;

// A record of each kind in turn, with a clock that advances a second per position record
// (the recording spans a few days).
std::string record(int kind, int n) {
    // Reads n as seconds: 90061 becomes day 2, 01:01:01. The day wraps after 28, so the date stays
    // valid however long the dump is.
    const int day = 1 + n / 86400 % 28, hour = n / 3600 % 24, minute = n / 60 % 60, second = n % 60;
    RecordBuilder b;
    const auto date = [&] { b.date(24, 5, day, hour, minute, second, n % 100); };
    // The position block shared by kinds 4, 6, 9 and 14. Its values drift with n, so neighbouring
    // records differ by a little and the compressor does not see one record repeated.
    const auto navigation = [&] {
        b.u8(3)
            .u8(0x03)
            .u8(9 + n % 5)
            .s32(1513000000 + n)
            .s32(-337000000 - n)
            .u32(2500 + n % 700)
            .s32(n % 9000)
            .s32(n * 37 % 36000000)
            .u32(700)
            .u16(123)
            .u16(n % 65536);
    };
    // k from 2 to 8 gives seven values that wrap below 5000: n = 1000 writes 2000, 3000, 4000, 0,
    // 1000, 2000, 3000.
    const auto seven_bins = [&] {
        for (int k = 2; k <= 8; ++k) b.u32(static_cast<std::uint32_t>((n * k) % 5000));
    };
    const auto minimal = [&] { b.u8(9).s32(1513000000 + n).s32(-337000000 - n).s32(n % 9000); };
    // Each case appends its fields in the order they lie in the record and closes with frame,
    // which hands back the finished bytes. The caller passes n % 15, so default stands for kind
    // 14, and kinds 1, 2 and 5 make frame 32 about a fifth of the records.
    switch (kind) {
        case 0:
            date();
            minimal();
            b.u32(2500).u16(120);
            seven_bins();
            b.u16(n % 65536).u16(980).u16(n % 7).u16(1500);
            return b.frame(68);
        case 1:
        case 2:
        case 5:
            b.u8(1).s16(n % 2000 - 1000).s16(n % 1500).s16(1000).u32(n * 10);
            return b.frame(32);
        case 3:
            b.u32(static_cast<std::uint32_t>(n * 10)).s32(n % 9000).u16(n % 65536);
            return b.frame(73);
        case 4:
            date();
            navigation();
            return b.frame(16);
        case 6:
            date();
            navigation();
            for (int k = 0; k < 10; ++k) b.u32(static_cast<std::uint32_t>(n * k % 9000));
            return b.frame(64);
        case 7:
            b.u32(static_cast<std::uint32_t>(n * 10));
            seven_bins();
            b.u16(n % 65536).u8(9).u32(2500).u16(120);
            return b.frame(71);
        case 8:
            b.u32(static_cast<std::uint32_t>(n * 10))
                .s32(1513000000 + n)
                .s32(-337000000 - n)
                .s32(n % 9000);
            return b.frame(69);
        case 9:
            date();
            navigation();
            b.s16(-250).s16(1000).s16(3);
            return b.frame(18);
        case 10:
            date();
            b.u8(3)
                .u8(1)
                .u8(3)
                .u8(9)
                .s32(1)
                .s32(2)
                .u32(3)
                .s32(4)
                .s32(5)
                .u16(6)
                .u16(7)
                .s16(1)
                .s16(2)
                .s16(3)
                .u32(n);
            return b.frame(20);
        case 11:
            // The fields of kind 10 without its three s16 values, so six bytes shorter.
            date();
            b.u8(3).u8(1).u8(3).u8(9).s32(1).s32(2).u32(3).s32(4).s32(5).u16(6).u16(7).u32(n);
            return b.frame(19);
        case 12:
            date();
            minimal();
            b.u16(n % 65536);
            seven_bins();
            b.u16(980).u16(2).u16(1500);
            return b.frame(65);
        case 13:
            date();
            minimal();
            b.u16(n % 65536);
            seven_bins();
            return b.frame(66);
        default:
            date();
            navigation();
            b.u16(1250);
            return b.frame(17);
    }
}

struct Dump {
    std::vector<std::string> replies;
    std::size_t raw_bytes = 0;
    std::size_t records = 0;
};

// The chunk replies of a full memory: echo, 100 records, "-ok-".
const Dump& full_memory() {
    // Built on the first call and shared by the benchmarks after that, so they work on identical
    // input and later calls allocate nothing.
    static const Dump dump = [] {
        Dump d;
        int n = 0;
        // Stops at the first whole reply that reaches 8388608 bytes, so raw_bytes may pass the
        // limit by less than one reply and records is a multiple of 100.
        while (d.raw_bytes < kSensorMemory) {
            std::string reply = "\n<db100\r\n";
            // n runs on across replies. As 100 is no multiple of 15, the second reply starts with
            // kind 10, and the kinds fall at different places from one chunk to the next.
            for (int i = 0; i < kRecordsPerChunk; ++i, ++n) reply += record(n % 15, n);
            reply += "-ok-\r\n";
            d.raw_bytes += reply.size();
            d.records += kRecordsPerChunk;
            d.replies.push_back(std::move(reply));
        }
        return d;
    }();
    return dump;
}

void cut_all(const Dump& dump, DiskFIFO& buffer, Json& syncdates) {
    for (const std::string& reply : dump.replies) process_sentence(reply, buffer, syncdates);
}

Json meta_dictionary() {
    Json meta = Json::object();
    meta["portid"] = "zqk2A1B2C";
    meta["serial"] = "3001234";
    meta["bootloadver"] = 5;
    meta["appsha"] = 52341;
    meta["write"] = 8388608;
    meta["syncstamp"] = 1717200000.123;
    meta["timezone"] = "Australia/Sydney";
    meta["userid"] = 42;
    meta["s3filename"] = "gpsd.42.2024_06_01_10-00-00.upload.json";
    meta["chunksize_upload"] = 1000;
    return meta;
}

void* zalloc(void*, uInt items, uInt size) {
    // Goes through the replaced global operator new, so zlib's state shows up in heap_meter. The
    // cast comes before the product, which would otherwise wrap at 32 bits.
    return ::operator new (std::size_t{items} * size);
}
void zfree(void*, void* p) {
    ::operator delete(p);
}

std::string gzip(const std::string& text, int level) {
    z_stream z{};
    z.zalloc = zalloc;
    z.zfree = zfree;
    // Adding 16 to MAX_WBITS asks zlib for a gzip header and trailer in place of the zlib wrapper.
    deflateInit2(&z, level, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
    std::string out;
    // Room for half the text takes the usual result without regrowth; a growing string would hold
    // its old and new storage together and could lift the measured peak.
    out.reserve(text.size() / 2);  // base64 records compress to about 40 % of the text
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
    z.avail_in = static_cast<uInt>(text.size());
    char chunk[1 << 16];
    int status = Z_OK;
    // All input is present, so Z_FINISH is passed from the first call. deflate returns Z_OK while
    // the 64 KiB chunk was too small, and each round empties it until Z_STREAM_END.
    while (status != Z_STREAM_END) {
        z.next_out = reinterpret_cast<Bytef*>(chunk);
        z.avail_out = sizeof chunk;
        status = deflate(&z, Z_FINISH);
        out.append(chunk, sizeof chunk - z.avail_out);
    }
    deflateEnd(&z);
    return out;
}

// Framing and checking: chunk replies into the record buffer, dates collected.
void BM_FrameAndCheck(benchmark::State& state) {
    const Dump& dump = full_memory();
    for (auto _ : state) {
        // A new buffer per iteration, so each starts empty and record counts do not pile up; its
        // construction and release are part of the time.
        DiskFIFO buffer;
        Json syncdates = Json::array();
        cut_all(dump, buffer, syncdates);
        benchmark::DoNotOptimize(buffer.N());
    }
    // kIsRate divides by the elapsed time, so the value handed over is the total over all
    // iterations.
    state.counters["records/s"] = benchmark::Counter(
        static_cast<double>(dump.records * state.iterations()), benchmark::Counter::kIsRate);
    state.SetBytesProcessed(static_cast<std::int64_t>(dump.raw_bytes * state.iterations()));
}
BENCHMARK(BM_FrameAndCheck)->Unit(benchmark::kMillisecond);

// Decoding the buffer to maps, as the offline save does.
void BM_DecodeToMaps(benchmark::State& state) {
    DiskFIFO buffer;
    Json syncdates = Json::array();
    cut_all(full_memory(), buffer, syncdates);
    // A fixed time in place of the system clock, so decoding does not depend on when the bench
    // runs.
    const DecodeClock clock = DecodeClock::fixed(1717200000.0);
    for (auto _ : state) {
        Json records = saved_records(buffer.array(), "Australia/Sydney", clock);
        benchmark::DoNotOptimize(records.size());
    }
    state.counters["records/s"] = benchmark::Counter(
        static_cast<double>(buffer.N() * state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_DecodeToMaps)->Unit(benchmark::kMillisecond);

// The saved-file JSON text of the decoded maps.
void BM_SavedFileText(benchmark::State& state) {
    DiskFIFO buffer;
    Json syncdates = Json::array();
    cut_all(full_memory(), buffer, syncdates);
    const Json records = saved_records(buffer.array(), 0, DecodeClock::fixed(1717200000.0));
    std::size_t bytes = 0;
    for (auto _ : state) {
        const std::string text = savedfile_json_text(records);
        bytes = text.size();
        benchmark::DoNotOptimize(text.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(bytes * state.iterations()));
    state.counters["text_MiB"] = static_cast<double>(bytes) / (1 << 20);
}
BENCHMARK(BM_SavedFileText)->Unit(benchmark::kMillisecond);

// Building the payload text from the buffer and compressing it (zlib level as argument; 0:
// the text alone).
void BM_PayloadTextAndGzip(benchmark::State& state) {
    DiskFIFO buffer;
    Json syncdates = Json::array();
    cut_all(full_memory(), buffer, syncdates);
    const Json meta = meta_dictionary();
    std::size_t text_bytes = 0, gz_bytes = 0;
    for (auto _ : state) {
        const std::string text =
            upload_payload_text(buffer.array(), meta, "kelvo2q", 1717200000.123, 42);
        // Level 0 skips zlib altogether, whose own level 0 would still wrap the text uncompressed;
        // gz_MiB is then 0.
        const std::string gz =
            state.range(0) == 0 ? std::string() : gzip(text, static_cast<int>(state.range(0)));
        text_bytes = text.size();
        gz_bytes = gz.size();
        benchmark::DoNotOptimize(gz.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(text_bytes * state.iterations()));
    state.counters["text_MiB"] = static_cast<double>(text_bytes) / (1 << 20);
    state.counters["gz_MiB"] = static_cast<double>(gz_bytes) / (1 << 20);
}
BENCHMARK(BM_PayloadTextAndGzip)->Arg(0)->Arg(1)->Arg(6)->Arg(9)->Unit(benchmark::kMillisecond);

// The whole way: raw chunk replies -> record buffer -> payload text -> gzip, with the peak
// heap in use during it (beyond the input replies) as a multiple of the raw size.
void BM_RawToCompressedPayload(benchmark::State& state) {
    // Fetched before the heap is first read, so building the input counts in neither the baseline
    // nor the peak.
    const Dump& dump = full_memory();
    const Json meta = meta_dictionary();
    double peak_ratio = 0;
    std::size_t buffer_heap = 0, text_bytes = 0, gz_bytes = 0;
    for (auto _ : state) {
        const std::size_t before = bench::heap_in_use();
        // Lowers the peak to the present use right after the baseline is taken, so what an earlier
        // iteration or benchmark reached does not carry over.
        bench::reset_heap_peak();
        DiskFIFO buffer;
        Json syncdates = Json::array();
        cut_all(dump, buffer, syncdates);
        // Read before the payload text exists, so it holds the records and the collected dates
        // alone.
        buffer_heap = bench::heap_in_use() - before;
        std::string text = upload_payload_text(buffer.array(), meta, "kelvo2q", 1717200000.123, 42);
        // text and buffer are still alive here, so the peak covers both plus zlib's state and the
        // output.
        const std::string gz = gzip(text, static_cast<int>(state.range(0)));
        benchmark::DoNotOptimize(gz.data());
        text_bytes = text.size();
        gz_bytes = gz.size();
        // Each iteration overwrites this, so the last one is reported. 20 MiB above the baseline
        // for 8 MiB of raw replies would give 2.5.
        peak_ratio =
            static_cast<double>(bench::heap_peak() - before) / static_cast<double>(dump.raw_bytes);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(dump.raw_bytes * state.iterations()));
    state.counters["raw_MiB"] = static_cast<double>(dump.raw_bytes) / (1 << 20);
    state.counters["records"] = static_cast<double>(dump.records);
    const auto per_raw = [&](std::size_t bytes) {
        return static_cast<double>(bytes) / static_cast<double>(dump.raw_bytes);
    };
    state.counters["buffer_x_raw"] = per_raw(buffer_heap);
    state.counters["text_x_raw"] = per_raw(text_bytes);
    state.counters["gz_x_raw"] = per_raw(gz_bytes);
    state.counters["peak_x_raw"] = peak_ratio;
}
BENCHMARK(BM_RawToCompressedPayload)->Arg(1)->Arg(6)->Arg(9)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace kelvo
