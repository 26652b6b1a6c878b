// First-generation download lines through the sentence reader.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/disk_fifo.h"
#include "formats/checksums.h"
#include "formats/sentence_reader.h"

using namespace kelvo;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view reply(reinterpret_cast<const char*>(data), size);
    DiskFIFO buffer;
    Json syncdates = Json::array();
    std::size_t start = 0;
    // "<=" also hands over the empty rest: "a\n" gives "a" and then "" at start 2, and an empty
    // input gives one empty line. A last line without "\n" leaves start at size + 1, which ends
    // the loop.
    while (start <= reply.size()) {
        std::size_t end = reply.find('\n', start);
        if (end == std::string_view::npos) end = reply.size();
        const std::string_view line = reply.substr(start, end - start);
        const std::size_t before = buffer.N();
        const SentenceLine result = read_sentence_line(line, buffer, syncdates, 7200);
        if ((result == SentenceLine::none) != (buffer.N() == before)) std::abort();
        if (result != SentenceLine::none) {
            // What was stored is a sentence of this line whose checksum holds.
            const auto found = find_sentence(line);
            // The check above showed that the buffer changed, so back() has an element to read.
            if (!found || buffer.array().back()["sentence"] != std::string(found->text))
                std::abort();
            // The load is the sentence less four characters: a load of 10 belongs to a text of 14.
            if (found->load.size() + 4 != found->text.size()) std::abort();
        }
        start = end + 1;
    }
    return 0;
}
