/*
 * Gathers what a run left behind, from the simulator's control API and from the working folder,
 * into the Evidence that the judge reads. The first function combines journals, bucket objects,
 * files and the world's secrets; the second picks out the saved downloads alone. Both read files
 * into memory as bytes and name them relative to the folder they were given.
 */
#include "service_evidence.h"

#include <fstream>
#include <iostream>
#include <sstream>

#include "scenario.h"

namespace kelvo::campaign {

// Objects, files and notes are appended, so a second call with the same Evidence would list them
// twice. The world has to be the one the simulator runs, since the bucket name and the secrets
// come from it.
void collect_service_evidence(testing::KelvoSim& sim, const Json& world,
                              const std::filesystem::path& workdir, Evidence& evidence,
                              std::vector<std::string>& notes, bool verbose) {
    evidence.server_journal = sim.journal("server");
    const Json journal = sim.control_get("/journal");
    evidence.journal = journal.value("entries", Json::array());
    evidence.journal_text = journal.dump();
    // world is const, so operator[] cannot create a missing key: "server" and "credentials" have
    // to be present.
    const std::string bucket = world["server"]["credentials"].value("bucket", "");
    const Json listing = sim.control_get("/s3/objects?bucket=" + bucket);
    if (verbose)
        std::cerr << "  bucket " << bucket << ": " << listing.dump().substr(0, 300) << "\n";
    for (const auto& o : listing["objects"]) {
        const std::string key = o.value("key", "");
        // A refused object becomes a note and the loop goes on, so one unreadable object does not
        // cost the evidence of the others.
        const auto reply = sim.request(
            "control", "GET", "/s3/object?bucket=" + bucket + "&key=" + key + "&decoded=1");
        if (reply.status == 200)
            evidence.objects.push_back(
                {key, reply.body, o.value("size", std::uint64_t{0}), o.value("etag", "")});
        else
            notes.push_back("object " + key + " not readable as labelled (" +
                            std::to_string(reply.status) + ")");
        if (verbose)
            std::cerr << "  object " << key << " " << reply.status << " " << reply.body.size()
                      << "\n";
    }
    namespace fs = std::filesystem;
    for (const auto& entry : fs::recursive_directory_iterator(workdir)) {
        // Files above 8 MiB (8 * 1048576 bytes) are left out; one of exactly that size is still
        // read.
        if (!entry.is_regular_file() || entry.file_size() > (8u << 20)) continue;
        std::ifstream in(entry.path(), std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        const std::string path = fs::relative(entry.path(), workdir).string();
        evidence.files.emplace_back(path, text.str());
        // The stores are CBOR or hex-encoded text: a secret in them is not there to read as is.
        if (entry.path().extension() == ".pkl") {
            // The decoded text is added beside the raw one under its own name, so a search over
            // the files covers both forms.
            if (auto decoded = decoded_store_text(text.str()))
                evidence.files.emplace_back(path + " (decoded)", std::move(*decoded));
        }
    }
    evidence.secrets = world_secrets(world);
}

std::vector<std::pair<std::string, std::string>> saved_download_files(
    const std::filesystem::path& workdir) {
    namespace fs = std::filesystem;
    std::vector<std::pair<std::string, std::string>> files;
    // The iterator throws when the folder does not exist, and its order is unspecified, so callers
    // must not rely on the order of the result.
    for (const auto& entry : fs::recursive_directory_iterator(workdir)) {
        const std::string name = entry.path().filename().string();
        if (!entry.is_regular_file() || entry.path().extension() != ".json" ||
            name.find("___") == std::string::npos)
            continue;
        std::ifstream in(entry.path(), std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        files.emplace_back(fs::relative(entry.path(), workdir).string(), text.str());
    }
    return files;
}

}  // namespace kelvo::campaign
