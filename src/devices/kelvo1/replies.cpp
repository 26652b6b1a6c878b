/*
 * Turns raw reply text into typed results without talking to the sensor. An identification reply
 * is matched against one pattern, while a chunk reply is cut at line feeds and handed on line by
 * line, filling the buffer and sync dates the caller owns. The buffer gathered over the chunks is
 * what only_end_of_data judges, and _preupload skips the upload on its verdict.
 */
#include "devices/kelvo1/replies.h"

#include <regex>

#include "devices/shared/sensor_readers.h"
#include "formats/sentence_reader.h"

namespace kelvo::kelvo1 {

std::optional<VerReply> parse_ver_reply(std::string_view reply) {
    static const std::regex pattern(R"(\s*serial:(\d+) blver:(\d+) appsha:(\d+))",
                                    std::regex::icase);
    const std::string text(reply);
    std::smatch match;
    // A search, not a full match, so text before or after the three fields does no harm;
    // "serial:12 blver:3 appsha:45" gives "12", 3 and 45.
    if (!std::regex_search(text, match, pattern)) return std::nullopt;
    try {
        return VerReply{match.str(1), std::stoi(match.str(2)), std::stoi(match.str(3)),
                        says_bootloader(reply)};
    } catch (const std::exception&) {
        return std::nullopt;  // numbers too large for an id
    }
}

const std::vector<std::string>& kelvo1_status_keys() {
    static const std::vector<std::string> keys = {"idx",   "readidx", "error",
                                                  "pstat", "gtopfw",  "feid"};
    return keys;
}

ChunkResult take_sentence_chunk(std::string_view reply, DiskFIFO& diskfifo, Json& syncdates,
                                const OffsetArg& lcloffset) {
    ChunkResult result;
    std::size_t start = 0;
    while (start <= reply.size() && !result.end_of_data) {
        std::size_t end = reply.find('\n', start);
        // The last line may lack its line feed. Without this, end + 1 would wrap from npos to 0
        // and the loop would read the reply again from the start.
        if (end == std::string_view::npos) end = reply.size();
        const std::string_view line = reply.substr(start, end - start);
        switch (read_sentence_line(line, diskfifo, syncdates, lcloffset)) {
            case SentenceLine::stored:
                ++result.stored;
                break;
            case SentenceLine::end_of_data:
                ++result.stored;
                result.end_of_data = true;
                break;
            case SentenceLine::none:
                // A sentence that is there but fails its checksum is a loss, not noise.
                if (find_sentence(line)) ++result.rejected;
                break;
        }
        start = end + 1;
    }
    return result;
}

bool only_end_of_data(const DiskFIFO& diskfifo) {
    if (diskfifo.N() == 0) return true;
    // The end sentence is stored too, so two entries mean at least one that needs uploading.
    if (diskfifo.N() > 1) return false;
    const Json& only = diskfifo.array().front();
    static const std::regex eof(R"(^\$T\d\d,EOF\*)", std::regex::icase);
    return only.is_object() && only.value("sentence", Json()).is_string() &&
           std::regex_search(only["sentence"].get<std::string>(), eof);
}

}  // namespace kelvo::kelvo1
