/*
 * Packs a diagnosis archive in memory and then puts it on disk. write_support_bundle adds the
 * members one after another, compresses the tar, writes it to a partial file and renames that to
 * the final name. Two of the members draw on read_rows, which replays the row lines of the log
 * files from oldest to newest, so that the latest line of a port or sensor wins. Log files that
 * cannot be read and a failing port listing cost their own content, not the bundle; failures to
 * write the archive are thrown.
 */
#include "engine/support_bundle.h"

#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <stdexcept>

#include "cloud/codec.h"
#include "core/build_config.h"
#include "core/file_system.h"
#include "core/log_file.h"
#include "core/tar_writer.h"
#include "core/text_helpers.h"

namespace kelvo {

namespace fs = std::filesystem;

namespace {

constexpr const char* kFolder = "kelvosync-support/";

std::string optional_text(const std::optional<std::string>& value) {
    return value ? *value : "None";
}

std::string version_text() {
    const BuildConfig& c = buildconfig();
    std::ostringstream out;
    out << "kelvosync " << kVersion << "\n"
        << "version label: " << c.versionlabel() << "\n"
        << "platform: " << sysplatform() << "\n"
        << "\nbuild settings:\n"
        << "productionmode " << bool_text(c.productionmode) << "\n"
        << "devmode " << bool_text(c.devmode) << "\n"
        << "inventorymode " << bool_text(c.inventorymode) << "\n"
        << "inventorydevice " << optional_text(c.inventorydevice) << "\n"
        << "disablenetwork " << bool_text(c.disablenetwork) << "\n"
        << "devdomain " << bool_text(c.devdomain) << "\n"
        << "debugmode_dontcleardata " << bool_text(c.debugmode_dontcleardata) << "\n"
        << "disablefirmwareupdate " << bool_text(c.disablefirmwareupdate) << "\n"
        << "skip_sensor_unassigned " << bool_text(c.skip_sensor_unassigned) << "\n"
        << "wififwisgood655toappsha " << optional_text(c.wififwisgood655toappsha) << "\n"
        << "alpha " << bool_text(c.alpha) << "\n"
        << "beta " << bool_text(c.beta) << "\n"
        << "showconsole " << bool_text(c.showconsole) << "\n"
        << "baseurl " << c.baseurl() << "\n"
        << "upgradeurl " << c.upgradeurl << "\n"
        << "ownername " << c.ownername << "\n";
    return out.str();
}

// The row part of a log line ("ROW ..."), or empty: a file line begins with its time.
std::string_view row_part(std::string_view line) {
    // Whatever stands before the first space counts as the time: "12:00:01 ROW COM3 | 0042" gives
    // "ROW COM3 | 0042". The result is a view into the caller's line and is valid only as long as
    // that text.
    const auto space = line.find(' ');
    if (space == std::string_view::npos) return {};
    const std::string_view rest = line.substr(space + 1);
    if (rest.rfind(kRowLogPrefix, 0) == 0 || rest.rfind(kRowGoneLogPrefix, 0) == 0) return rest;
    return {};
}

// Cuts at each " | " and keeps empty fields: "COM3 | 0042 | lab" gives three. Text without a
// separator, even an empty one, gives one field, so the caller may read fields[0] unchecked.
std::vector<std::string> split_fields(std::string_view text) {
    std::vector<std::string> fields;
    std::size_t from = 0;
    while (true) {
        const auto at = text.find(" | ", from);
        fields.emplace_back(
            text.substr(from, at == std::string_view::npos ? text.npos : at - from));
        if (at == std::string_view::npos) break;
        from = at + 3;
    }
    return fields;
}

struct Seen {
    std::vector<std::string> ports;           // in order of first appearance
    std::map<std::string, std::string> last;  // port -> last row line
    std::set<std::string> gone;
    // serial -> "port | owner" as last seen
    std::map<std::string, std::string> sensors;
};

Seen read_rows(const std::vector<fs::path>& logs_newest_first) {
    Seen seen;
    for (auto it = logs_newest_first.rbegin(); it != logs_newest_first.rend(); ++it) {
        std::string content;
        try {
            content = read_whole_file(*it);
        } catch (const std::exception&) {
            continue;  // rotated away meanwhile
        }
        std::istringstream lines(content);
        for (std::string line; std::getline(lines, line);) {
            const std::string_view row = row_part(line);
            if (row.empty()) continue;
            const bool went = row.rfind(kRowGoneLogPrefix, 0) == 0;
            const std::string_view body =
                row.substr(went ? std::string_view(kRowGoneLogPrefix).size()
                                : std::string_view(kRowLogPrefix).size());
            const std::vector<std::string> fields = split_fields(body);
            const std::string& port = fields[0];
            if (port.empty()) continue;
            // Must come before last is filled below, as a missing entry there marks the first
            // appearance. A port gets into ports only together with its entry in last, which is
            // why last_row_lines can use at().
            if (!seen.last.count(port) && !went) seen.ports.push_back(port);
            if (went) {
                // A gone line keeps the port's last row and its sensor; for a port without a row
                // so far it is dropped.
                if (seen.last.count(port)) seen.gone.insert(port);
                continue;
            }
            seen.gone.erase(port);
            // A copy, as row points into line, which the next getline overwrites.
            seen.last[port] = std::string(row);
            // Keyed by serial, so a sensor moved from COM3 to COM4 is listed once, with COM4. A
            // dash in the serial field and rows too short to hold an owner are left out.
            if (fields.size() >= 3 && fields[1] != "-")
                seen.sensors[fields[1]] = port + " | " + fields[2];
        }
    }
    return seen;
}

}  // namespace

std::vector<std::string> last_row_lines(const std::vector<fs::path>& logs_newest_first) {
    const Seen seen = read_rows(logs_newest_first);
    std::vector<std::string> lines;
    for (const auto& port : seen.ports)
        lines.push_back(seen.last.at(port) + (seen.gone.count(port) ? " (gone)" : ""));
    return lines;
}

std::vector<std::string> write_support_bundle(const fs::path& out,
                                              const SupportBundleInput& input) {
    TarWriter tar;
    std::vector<std::string> members;
    auto add = [&](const std::string& name, std::string_view content) {
        tar.add(kFolder + name, content, input.now);
        members.push_back(kFolder + name);
    };

    add("version.txt", version_text());

    const std::vector<fs::path> logs = LogFile::files(input.log_path);
    for (const fs::path& log : logs) {
        // The file is read before add is entered, so a failed read leaves neither a tar entry nor
        // a member name.
        try {
            add("logs/" + log.filename().string(), read_whole_file(log));
        } catch (const std::exception&) {
            // Rotated away between listing and reading: the others still help.
        }
    }

    const Seen seen = read_rows(logs);
    std::string ports = "serial ports now (port | description | hardware id):\n";
    try {
        // An empty function counts as a listing without ports, and a thrown error becomes a line
        // of the text.
        for (const PortInfo& port : input.ports ? input.ports() : std::vector<PortInfo>{})
            ports += port.device + " | " + port.description + " | " + port.hwid + "\n";
    } catch (const std::exception& e) {
        ports += std::string("(the port listing failed: ") + e.what() + ")\n";
    }
    ports += "\nsensors seen in the log (serial | port | owner):\n";
    for (const auto& [serial, where] : seen.sensors) ports += serial + " | " + where + "\n";
    add("ports.txt", ports);

    std::string rows;
    for (const auto& line : last_row_lines(logs)) rows += line + "\n";
    add("rows.txt", rows);

    Json uploads = Json::array();
    // Anything but an object gives an empty array, and an entry that is no object gives an item
    // with its sensor alone.
    if (input.uploads.is_object()) {
        for (const auto& [sensor, entry] : input.uploads.items()) {
            Json item = {{"sensor", sensor}};
            // Only the named fields: whatever else a store may hold stays out.
            for (const char* key : {"stage", "key", "digest", "at"})
                if (entry.is_object() && entry.contains(key)) item[key] = entry[key];
            uploads.push_back(std::move(item));
        }
    }
    add("uploads.json", uploads.dump(2) + "\n");

    // Everything is gathered and compressed before the disk is touched, so a failure up to here
    // leaves an existing file at out as it was.
    const std::string archive = gzip_compress(tar.finish());
    // Beside out, so that the rename below stays within one directory.
    const fs::path partial = out.string() + ".partial";
    {
        std::ofstream file(partial, std::ios::binary | std::ios::trunc);
        if (!file) throw std::runtime_error("cannot write " + partial.string());
        file.write(archive.data(), static_cast<std::streamsize>(archive.size()));
        // Closed by hand before the test: the last buffered bytes are written here, and a full
        // disk may show up only now.
        file.close();
        if (!file) {
            std::error_code ignored;
            fs::remove(partial, ignored);
            throw std::runtime_error("cannot write " + partial.string());
        }
    }
    std::error_code ec;
    fs::rename(partial, out, ec);
    if (ec) {
        fs::remove(partial, ec);
        throw std::runtime_error("cannot write " + out.string());
    }
    return members;
}

}  // namespace kelvo
