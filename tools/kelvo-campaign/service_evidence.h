#pragma once
// What the simulated world and the program's working folder hold at the end of a run, for
// the judge.
#include <filesystem>
#include <string>
#include <vector>

#include "core/json.h"
#include "judge.h"
#include "kelvo_sim_fixture.h"

namespace kelvo::campaign {

// The stats server's journal, every service's journal as text, every object of the world's
// bucket as stored (decoded; an object that cannot be read so is a note), the files the
// program wrote in workdir (its working folder, or the folder above it) and the world's secrets.
// verbose prints the listing and each object as it is read.
void collect_service_evidence(testing::KelvoSim& sim, const Json& world,
                              const std::filesystem::path& workdir, Evidence& evidence,
                              std::vector<std::string>& notes, bool verbose = false);

// The downloads the offline build saved under folder ("<serial>___<time>.json" in a folder of
// the day): path relative to folder, text.
std::vector<std::pair<std::string, std::string>> saved_download_files(
    const std::filesystem::path& workdir);

}  // namespace kelvo::campaign
