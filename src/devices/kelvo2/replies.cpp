/*
 * Turns the sensor's identification reply into typed fields and supplies the fixed list of status
 * keys.
 */
#include "devices/kelvo2/replies.h"

#include <regex>

namespace kelvo::kelvo2 {

// The fields may stand anywhere in the reply but only in this order, parted by whitespace. The
// serial stays text; a number too large for int makes the whole reply count as unidentified.
std::optional<VerReply> parse_ver_reply(std::string_view reply) {
    static const std::regex pattern(
        R"(\s*serial:(\d+)\s+blver:(\d+)\s+appsha:(\d+)\s+fw2appsha:(\d+))", std::regex::icase);
    std::match_results<std::string_view::const_iterator> m;
    if (!std::regex_search(reply.begin(), reply.end(), m, pattern)) return std::nullopt;
    try {
        return VerReply{m.str(1), std::stoi(m.str(2)), std::stoi(m.str(3)), std::stoi(m.str(4)),
                        says_bootloader(reply)};
    } catch (const std::exception&) {
        return std::nullopt;  // numbers out of range are no identification
    }
}

// Built on the first call and then shared, so the returned reference stays valid.
const std::vector<std::string>& kelvo2_status_keys() {
    static const std::vector<std::string> keys = {
        "read",          "write",           "error",
        "pstat",         "wifiver",         "feid",
        "imuwhoami",     "imuisstuck",      "appsha",
        "fw2appsha",     "orgid",           "servstampa",
        "servrtcstampa", "servstampb",      "servrtcstampb",
        "pvtstampa",     "pvtrtcstampa",    "pvtstampb",
        "pvtrtcstampb",  "pvtbadstampa",    "pvtbadrtcstampa",
        "pvtbadstampb",  "pvtbadrtcstampb", "rtxt_pvt",
        "rtxt_imu",      "rtxt_gpsdbg"};
    return keys;
}

}  // namespace kelvo::kelvo2
