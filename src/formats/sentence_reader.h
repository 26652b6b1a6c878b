#pragma once
// The first generation's recorded data: text sentences "$" + load + "*" + two hexadecimal
// digits, the digits being the XOR of the load's characters. The load begins with "T", two
// digits and ","; the load "T" + two digits + ",EOF" ends the data. Position sentences:
//   $T01,FIX1,index,HH:MM:SS:fff mm/dd/yy,lat,lon,sats,hdop,accuracy,fixquality,fixmode*cc
#include <optional>
#include <string>
#include <string_view>

#include "core/disk_fifo.h"
#include "core/json.h"
#include "core/utc_time.h"

namespace kelvo {

enum class SentenceLine {
    none,         // no sentence, or a bad checksum: passed over
    stored,       // a sound sentence went into the buffer
    end_of_data,  // the end sentence went into the buffer: the download is complete
};

// Reads one line of a download reply: a sound sentence goes into diskfifo as
// {"sentence": text from "$" to the checksum}; the date of a position sentence ("%Y/%m/%d",
// its UTC stamp seen with the owner's offset lcloffset) is added to syncdates once. A stamp
// that cannot be read is passed over.
SentenceLine read_sentence_line(std::string_view line, DiskFIFO& diskfifo, Json& syncdates,
                                const OffsetArg& lcloffset);

// The pieces of a line's sentence, without storing anything: the sentence text, or none.
struct Sentence {
    std::string_view text;      // "$" up to and including the checksum characters
    std::string_view load;      // between "$" and "*"
    std::string_view checksum;  // the two characters behind "*"
};
std::optional<Sentence> find_sentence(std::string_view line);

// The stamp text of a position sentence ("HH:MM:SS:fff mm/dd/yy"), or none.
std::optional<std::string_view> position_stamp(std::string_view sentence);

}  // namespace kelvo
