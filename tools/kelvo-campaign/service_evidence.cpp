#include "service_evidence.h"

#include <fstream>
#include <iostream>
#include <sstream>

#include "scenario.h"

namespace kelvo::campaign {

void collect_service_evidence(testing::KelvoSim& sim, const Json& world,
                              const std::filesystem::path& workdir, Evidence& evidence,
                              std::vector<std::string>& notes, bool verbose) {
    evidence.server_journal = sim.journal("server");
    evidence.journal_text = sim.control_get("/journal").dump();
    const std::string bucket = world["server"]["credentials"].value("bucket", "");
    const Json listing = sim.control_get("/s3/objects?bucket=" + bucket);
    if (verbose)
        std::cerr << "  bucket " << bucket << ": " << listing.dump().substr(0, 300) << "\n";
    for (const auto& o : listing["objects"]) {
        const std::string key = o.value("key", "");
        const auto reply = sim.request(
            "control", "GET", "/s3/object?bucket=" + bucket + "&key=" + key + "&decoded=1");
        if (reply.status == 200)
            evidence.objects.push_back({key, reply.body});
        else
            notes.push_back("object " + key + " not readable as labelled (" +
                            std::to_string(reply.status) + ")");
        if (verbose)
            std::cerr << "  object " << key << " " << reply.status << " " << reply.body.size()
                      << "\n";
    }
    namespace fs = std::filesystem;
    for (const auto& entry : fs::recursive_directory_iterator(workdir)) {
        if (!entry.is_regular_file() || entry.file_size() > (8u << 20)) continue;
        std::ifstream in(entry.path(), std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        evidence.files.emplace_back(fs::relative(entry.path(), workdir).string(), text.str());
    }
    evidence.secrets = world_secrets(world);
}

}  // namespace kelvo::campaign
