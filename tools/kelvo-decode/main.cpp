// kelvo-decode [--lcloffset SECONDS | --gpx] FILE
//
// Decodes a first- or second-generation dump into the saved-file JSON form on standard
// output, or with --gpx its positions into a GPX 1.1 track. FILE is the raw bytes of download
// replies, a record buffer (one Base64 frame per line), an upload payload (JSON, plain or
// gzip-compressed) or a saved dump (a JSON list). Every frame or record that is left out is
// reported on standard error.
//
// Exit status: 0 every record decoded; 1 records decoded, some left out; 2 the file cannot be
// read or holds no decodable record (or a usage error).
#include <charconv>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "core/disk_fifo.h"
#include "core/file_system.h"
#include "core/json.h"
#include "dump_input.h"
#include "formats/chunk_reply.h"
#include "formats/frame_checks.h"
#include "formats/json_forms.h"
#include "formats/saved_records.h"
#include "gpx.h"

namespace kelvo::decode {
namespace {

constexpr int kAllDecoded = 0;
constexpr int kSomeLeftOut = 1;
constexpr int kNothingDecoded = 2;

const char kUsage[] =
    "usage: kelvo-decode [--lcloffset SECONDS | --gpx] FILE\n"
    "  FILE: raw download replies, a record buffer (one Base64 frame per line), an upload\n"
    "        payload (JSON, plain or gzip-compressed), or a saved dump (a JSON list).\n"
    "  --lcloffset SECONDS: local offset added to the record time stamps (default 0).\n"
    "  --gpx: write the position records as a GPX 1.1 track (times in UTC) instead of JSON.\n"
    "Writes the decoded records as JSON to standard output and each record left out to standard\n"
    "error. Exit status 0: all decoded; 1: some left out; 2: nothing decoded or unreadable\n"
    "(with --gpx: no position record).\n";

struct Options {
    double lcloffset = 0;
    // Kept beside the value so that an explicit --lcloffset 0 still counts as given and is refused
    // together with --gpx.
    bool has_lcloffset = false;
    bool gpx = false;
    std::string file;
};

// Walks the arguments once; options may stand before or after the file name. A null result makes
// main print the usage text and return 2, in some cases after a more specific message, while a
// help option prints to standard output and ends the process right here.
std::optional<Options> parse_options(int argc, char** argv) {
    Options options;
    bool have_file = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--lcloffset" && i + 1 < argc) {
            const std::string value = argv[++i];
            const auto result =
                std::from_chars(value.data(), value.data() + value.size(), options.lcloffset);
            // from_chars stops at the first character it cannot use, so the end pointer is
            // compared too: "3600s" yields 3600 but leaves the "s" and is refused.
            if (result.ec != std::errc() || result.ptr != value.data() + value.size()) {
                std::cerr << "kelvo-decode: --lcloffset needs a number of seconds, not '" << value
                          << "'\n";
                return std::nullopt;
            }
            options.has_lcloffset = true;
        } else if (arg == "--gpx") {
            options.gpx = true;
        } else if (arg == "-h" || arg == "--help") {
            std::cout << kUsage;
            std::exit(kAllDecoded);
        } else if (!have_file && (arg.empty() || arg[0] != '-')) {
            options.file = arg;
            have_file = true;
        } else {
            // An unknown option, a second file name, or --lcloffset without a value ends here.
            return std::nullopt;
        }
    }
    if (!have_file) return std::nullopt;
    if (options.gpx && options.has_lcloffset) {
        std::cerr << "kelvo-decode: --gpx writes UTC times; --lcloffset does not apply\n";
        return std::nullopt;
    }
    return options;
}

// Where each buffer element came from, for the messages.
using Origins = std::vector<std::string>;

// Describes a frame for a message: twelve bytes with 0x90 as the third give "record 144, 12
// bytes". The cast keeps bytes from 0x80 up from printing as negative numbers where char is
// signed, and a frame under three bytes is described by its size alone.
std::string frame_text(std::string_view frame) {
    std::string text = std::to_string(frame.size()) + " bytes";
    if (frame.size() >= 3)
        text = "record " + std::to_string(static_cast<unsigned char>(frame[2])) + ", " + text;
    return text;
}

// Lets process_sentence put the frames of each reply into the buffer and, through the notes it
// sends back, records an origin for each stored one. Origins must stay in step with the buffer,
// because run finds the source of a refused element by its index.
void cut_raw_replies(std::string_view raw, DiskFIFO& buffer, Origins& origins, int& left_out) {
    Json syncdates = Json::array();
    int number = 0;
    for (const std::string_view reply : split_replies(raw)) {
        ++number;
        // Plain pointer arithmetic, which holds only while the replies and frames are views into
        // raw and not copies. A reply that begins at byte 200 with a frame 30 bytes in reports
        // offset 230.
        const std::size_t reply_offset = static_cast<std::size_t>(reply.data() - raw.data());
        const auto where = [&](const Frame& frame) {
            return "reply " + std::to_string(number) + ", offset " +
                   std::to_string(reply_offset +
                                  static_cast<std::size_t>(frame.bytes.data() - reply.data()));
        };
        process_sentence(
            reply, buffer, syncdates,
            [&](FrameNote note, const Frame& frame, std::string_view message) {
                switch (note) {
                    case FrameNote::stored:
                        origins.push_back(where(frame));
                        break;
                    case FrameNote::text_line:
                        std::cerr << where(frame) << ": text line: " << message << "\n";
                        break;
                    case FrameNote::bad_frame:
                        ++left_out;
                        std::cerr << where(frame) << ": frame left out (" << frame_text(frame.bytes)
                                  << "): " << message << "\n";
                        break;
                    // Not counted here, so that a record refused later adds one to left_out and
                    // not two.
                    case FrameNote::bad_time:
                        break;  // reported again, as a decoding failure
                }
            });
        // A second pass over the same reply, made only to reach what follows the last frame. If
        // that begins with "ib", a frame was started but its end is not in the reply; any other
        // remainder is passed over without a message.
        cmdgen rest(reply);
        for (const Frame& frame : rest) (void)frame;
        if (rest.rest().size() >= 2 && rest.rest().substr(0, 2) == "ib") {
            ++left_out;
            std::cerr << "reply " << number << ", offset "
                      << reply_offset + static_cast<std::size_t>(rest.rest().data() - reply.data())
                      << ": incomplete frame left out (" << rest.rest().size()
                      << " bytes to the end of the reply)\n";
        }
    }
}

// Queues the elements of "gpss" without looking at them; saved_records judges them later. Any
// other shape throws, which main turns into status 2.
void read_payload(std::string_view text, DiskFIFO& buffer, Origins& origins) {
    const Json payload = Json::parse(text);
    if (!payload.is_object() || !payload.contains("gpss") || !payload["gpss"].is_array())
        throw std::runtime_error("a JSON file but no upload payload: it holds no \"gpss\" list");
    std::size_t index = 0;
    for (const Json& element : payload["gpss"]) {
        buffer.push(element);
        origins.push_back("gpss[" + std::to_string(index++) + "]");
    }
}

// A saved dump holds decoded records already: they pass through saved_records unchanged.
void read_saved_file(std::string_view text, DiskFIFO& buffer, Origins& origins) {
    const Json saved = Json::parse(text);
    if (!saved.is_array()) throw std::runtime_error("a saved dump is a JSON list of records");
    std::size_t index = 0;
    for (const Json& record : saved) {
        buffer.push(record);
        origins.push_back("record " + std::to_string(index++));
    }
}

void read_buffer_lines(std::string_view text, DiskFIFO& buffer, Origins& origins) {
    std::size_t line = 0;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        ++line;
        std::string_view element = text.substr(start, end - start);
        while (!element.empty() && (element.back() == '\r' || element.back() == ' '))
            element.remove_suffix(1);
        if (!element.empty()) {
            // The newline is put back so that each element ends in exactly one, whatever line
            // ending the file had.
            buffer.push(std::string(element) + "\n");
            origins.push_back("line " + std::to_string(line));
        }
        start = end + 1;
    }
}

int run(const Options& options) {
    std::string content = read_whole_file(options.file);
    if (content.empty()) throw std::runtime_error(options.file + " is empty");
    if (is_gzip(content)) content = gunzip(content);

    DiskFIFO buffer;
    Origins origins;
    // Raised in two places: by cut_raw_replies for frames that never reach the buffer, and by the
    // callback below for elements that saved_records refuses.
    int left_out = 0;
    switch (detect_form(content)) {
        case DumpForm::payload:
            read_payload(content, buffer, origins);
            break;
        case DumpForm::saved_file:
            read_saved_file(content, buffer, origins);
            break;
        case DumpForm::buffer_lines:
            read_buffer_lines(content, buffer, origins);
            break;
        case DumpForm::raw_replies:
            cut_raw_replies(content, buffer, origins, left_out);
            break;
    }

    const Json records = saved_records(
        buffer.array(), options.lcloffset, DecodeClock(),
        [&](std::size_t index, const Json& element, SkipReason, std::string_view message) {
            ++left_out;
            std::string what;
            // Only strings are tried as frames. If one does not decode, FramePayload throws, and
            // the message goes out without the size and record number.
            if (element.is_string()) {
                try {
                    what = " (" + frame_text(FramePayload(element).bytes()) + ")";
                } catch (const FrameError&) {
                }
            }
            std::cerr << origins[index] << ": left out" << what << ": " << message << "\n";
        });
    if (records.empty()) {
        std::cerr << "kelvo-decode: " << options.file << " holds no decodable record\n";
        return kNothingDecoded;
    }
    // Records without a position are dropped here without raising left_out, so the status can be 0
    // with fewer points than records. The offset is 0 on this path, because parse_options refuses
    // --lcloffset with --gpx, and so the times stay UTC.
    if (options.gpx) {
        std::vector<TrackPoint> points;
        for (const Json& record : records)
            if (const auto point = track_point(record)) points.push_back(*point);
        if (points.empty()) {
            std::cerr << "kelvo-decode: " << options.file << " holds no position record\n";
            return kNothingDecoded;
        }
        std::cout << gpx_text(points, std::filesystem::path(options.file).filename().string());
        return left_out == 0 ? kAllDecoded : kSomeLeftOut;
    }
    std::cout << savedfile_json_text(records) << "\n";
    return left_out == 0 ? kAllDecoded : kSomeLeftOut;
}

}  // namespace
}  // namespace kelvo::decode

int main(int argc, char** argv) {
    using namespace kelvo::decode;
    const std::optional<Options> options = parse_options(argc, argv);
    if (!options) {
        std::cerr << kUsage;
        return kNothingDecoded;
    }
    // Exceptions from reading or parsing end with the same status as a file without decodable
    // records.
    try {
        return run(*options);
    } catch (const std::exception& e) {
        std::cerr << "kelvo-decode: " << e.what() << "\n";
        return kNothingDecoded;
    }
}
