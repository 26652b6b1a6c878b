/*
 * Measures how long the program takes to sync and erase a mixed fleet plugged in together, and
 * sets that against a lower bound. run_twenty first times one sensor of each generation in a world
 * of its own; those roads later supply the job lengths for shortest_makespan. The fleet run then
 * yields the erase times, the process samples and the batches for run.judge. The times in a Road
 * come from the simulator's records, relative to app_started. The verdict rests on erasure and
 * violations, while the ratio to the bound is only reported.
 */
#include "twenty.h"

#include <algorithm>
#include <fstream>
#include <functional>
#include <iomanip>
#include <iostream>
#include <map>
#include <numeric>
#include <regex>
#include <thread>

#include "core/build_config.h"
#include "fleet_run.h"
#include "fleet_world.h"
#include "makespan.h"
#include "process_sample.h"

namespace kelvo::fleet {
namespace {

void pause(double seconds) {
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
}

// The road of one sensor as the simulated world saw it, in seconds since the program started.
struct Road {
    // A value of -1 means the event was not seen, so a span below has meaning only when both of
    // its ends are set.
    double first_download = -1, last_download = -1, erased = -1;
    // Only add_upload_span fills these two, so the roads of the fleet run keep -1 here.
    double credentials = -1, completed = -1;
    double pre() const { return first_download; }
    // Runs from the first download command to the last one. A road with commands from 2 s to 12 s
    // and the erase at 20 s has pre 2, download 10 and post 8, which add up to the erase time.
    double download() const { return last_download - first_download; }
    double post() const { return erased - last_download; }
    double upload() const { return completed - credentials; }
};

Road road_of(FleetRun& run, const std::string& id, double t0) {
    Road r;
    const std::string gen = run.generation_of(id);
    for (const auto& h : run.heard(id)) {
        const std::string line = h.value("line", "");
        const double t = h.value("time", 0.0) - t0;
        if (line == erase_word(gen)) {
            if (r.erased < 0) r.erased = t;
            // Stops at the first erase, so that download commands heard afterwards do not stretch
            // the download span.
            break;
        }
        if (is_download_command(gen, line)) {
            if (r.first_download < 0) r.first_download = t;
            r.last_download = t;
        }
    }
    return r;
}

// Alone in its world, the road of the first sensor (the server's journal holds only its calls).
void add_upload_span(FleetRun& run, Road& r, double t0) {
    // Holds the latest credentials request so far and is copied to the road only at the first
    // completion answered with 200. With requests at 3 s and 8 s and a completion at 11 s, the
    // upload counts from 8 to 11.
    double credentials = -1;
    for (const auto& e : run.sim().journal("server")) {
        const std::string path = e.value("path", "");
        const double t = e.value("time", 0.0) - t0;
        if (path == "/s3/uploadcredentials") credentials = t;
        if ((path == "/kelvo/gpsduploadcomplete" || path == "/kelvo3/uploadcomplete") &&
            e.value("status", 0) == 200 && r.completed < 0) {
            r.completed = t;
            r.credentials = credentials;
        }
    }
}

bool wait_all_erased(FleetRun& run, const std::vector<std::string>& ids, double bound,
                     const std::function<void()>& each_tick) {
    // Each pass calls each_tick first and then looks at the memories, so the caller gets a tick
    // even if everything is already empty. The result can come about half a second after the last
    // erase, which is why erase times are taken from the heard lines instead. An empty each_tick
    // is allowed and skipped.
    const auto start = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() - start < std::chrono::duration<double>(bound)) {
        if (each_tick) each_tick();
        bool all = true;
        for (const auto& id : ids)
            if (!campaign::memory_empty(run.memory(id))) {
                all = false;
                break;
            }
        if (all) return true;
        pause(0.5);
    }
    return false;
}

bool resting(const std::string& status) {
    // regex_match wants the whole text, so "Charging" rests but a status with anything added to it
    // does not. The expression is static because this is called for many rows in a polling loop.
    static const std::regex rest("Charging|Ready|No Battery|Done|Charged");
    return std::regex_match(status, rest);
}

std::string gen_name(const std::string& g) {
    return g == "1" ? "first" : g == "2" ? "second" : "third";
}

}  // namespace

int run_twenty(const TwentyOptions& o) {
    const MemorySize size;
    const Json base = testing::KelvoSim::default_world();
    std::cout << std::fixed << std::setprecision(1);
    std::cout << "memories: first generation " << size.first_seconds
              << " s of one position sentence a second; second generation " << size.second_seconds
              << " s of records of three kinds (1.6 a second); third generation "
              << size.third_bytes << " bytes; serial lines paced to the generation's baud rate\n";

    // Each generation alone.
    std::map<std::string, Road> alone;
    // All three generations are timed, even one whose count in the fleet is 0. Each pass has its
    // own FleetRun, so nothing carries over from one generation to the next.
    for (const std::string g : {"1", "2", "3"}) {
        FleetRun run(fleet_world(base, {{"solo", g}}, size, true), true, o.kelvosync, o.platform);
        // Read before the program starts, because the erase empties it and the item count below
        // needs the full contents.
        const Json memory = run.memory("solo");
        run.start_app();
        const bool done = wait_all_erased(run, {"solo"}, o.bound, {});
        Road r = road_of(run, "solo", run.app_started());
        add_upload_span(run, r, run.app_started());
        run.app().stop(30.0);
        // Without a complete road for each generation no bound can be worked out, so the run ends
        // here with 1.
        if (!done || r.erased < 0) {
            std::cout << gen_name(g) << " generation alone: not erased within " << o.bound
                      << " s\n";
            return 1;
        }
        alone[g] = r;
        // Base64 uses four characters for three bytes, hence 3/4 of the length; padding is counted
        // too, so the figure can be up to two bytes high.
        size_t items = memory.contains("records")     ? memory["records"].size()
                       : memory.contains("sentences") ? memory["sentences"].size()
                                                      : memory.value("base64", "").size() * 3 / 4;
        std::cout << gen_name(g) << " generation alone (" << items
                  << (g == "1"   ? " sentences"
                      : g == "2" ? " records"
                                 : " bytes")
                  << "): erased at " << r.erased << " s; download " << r.pre() << " → "
                  << r.last_download << " s (" << r.download() << " s), upload " << r.credentials
                  << " → " << r.completed << " s (" << r.upload() << " s)\n";
    }

    // The twenty.
    std::vector<FleetSensor> members;
    for (int i = 0; i < o.first; ++i) members.push_back({"k1-" + std::to_string(i), "1"});
    for (int i = 0; i < o.second; ++i) members.push_back({"k2-" + std::to_string(i), "2"});
    for (int i = 0; i < o.third; ++i) members.push_back({"k3-" + std::to_string(i), "3"});
    FleetRun run(fleet_world(base, members, size, true), true, o.kelvosync, o.platform);
    std::vector<Batch> batches;
    std::vector<std::string> ids;
    for (const auto& s : members) {
        batches.push_back({s.id, s.generation, run.memory(s.id)});
        ids.push_back(s.id);
    }
    // Read before the program starts, so the load printed later shows how busy the machine was
    // without it. The text is empty if the file cannot be read.
    const std::string load_before = [] {
        std::ifstream in("/proc/loadavg");
        std::string line;
        std::getline(in, line);
        return line;
    }();
    run.start_app();
    campaign::ProcessSample last{};
    // The last successful sample is kept on every tick, so there are figures to report even if the
    // process can no longer be sampled at the end.
    const bool all = wait_all_erased(run, ids, o.bound, [&] {
        if (const auto p = campaign::sample_process(run.app().pid())) last = *p;
    });
    const double t0 = run.app_started();
    double wall = 0;
    std::vector<std::pair<std::string, Road>> roads;
    for (const auto& s : members) {
        roads.emplace_back(s.id, road_of(run, s.id, t0));
        // Starting from 0, the maximum ignores sensors that were never erased, whose value is -1.
        wall = std::max(wall, roads.back().second.erased);
    }
    // Taken before the wait for idle, so the CPU time reported for the sync leaves out the cost of
    // the watching loops.
    const auto at_end = campaign::sample_process(run.app().pid());
    if (at_end) last = *at_end;
    const campaign::ProcessSample syncing = last;

    // Idle: once every row rests, the CPU the watching loops cost.
    const auto settle_start = std::chrono::steady_clock::now();
    // Waits at most 60 s; the idle measurement follows in either case.
    while (std::chrono::steady_clock::now() - settle_start < std::chrono::seconds(60)) {
        bool rest = true;
        for (const auto& id : ids) rest = rest && resting(run.app().row_status(run.port_of(id)));
        if (rest) break;
        pause(0.5);
    }
    // cpu_seconds grows over the life of the process, so the idle cost is the difference of two
    // samples: 1.5 s more over 30 s is 5% of one core.
    const auto idle_a = campaign::sample_process(run.app().pid());
    pause(o.idle_seconds);
    const auto idle_b = campaign::sample_process(run.app().pid());

    std::vector<std::string> violations, notes;
    // The sensors stay in until the idle measurement is over, since it is the cost of their
    // resting rows that is measured.
    for (const auto& id : ids)
        if (!run.unplug_and_see_row_go(id, 15.0))
            violations.push_back(id + ": row still there 15 s after the unplug (hang)");
    const auto [status, ended] = run.app().stop(30.0);
    if (!ended || status != 0)
        violations.push_back("the program did not end cleanly on SIGTERM (status " +
                             std::to_string(status) + ")");
    for (auto& v : run.judge(batches, notes)) violations.push_back(std::move(v));

    // The bound. Each sensor has a paced line of its own, so no road is shorter than alone.
    // The download permits (sync semaphore) and the upload permits (upload semaphore) are
    // shared: the downloads, each holding a permit for its time alone, need at least the
    // shortest makespan of those times on the permits, after the shortest lead-in and before
    // the shortest tail; likewise the uploads.
    double longest = 0, sum_d = 0;
    // Starting values far above any real time, so the first generation with a count replaces them.
    double min_pre = 1e9, min_post = 1e9, min_pre_u = 1e9, min_post_u = 1e9;
    std::vector<JobKind> downloads, uploads;
    for (const auto& [g, count] : std::vector<std::pair<std::string, int>>{
             {"1", o.first}, {"2", o.second}, {"3", o.third}}) {
        // A generation with no sensors in the fleet must not lower the minimums or raise the
        // longest road, although it was timed alone.
        if (count == 0) continue;
        const Road& r = alone[g];
        longest = std::max(longest, r.erased);
        // The total download work, which is printed beside the span for comparison and does not
        // enter the bound.
        sum_d += r.download() * count;
        downloads.push_back({r.download(), count});
        uploads.push_back({r.upload(), count});
        min_pre = std::min(min_pre, r.pre());
        min_post = std::min(min_post, r.post());
        min_pre_u = std::min(min_pre_u, r.credentials);
        min_post_u = std::min(min_post_u, r.erased - r.completed);
    }
    const int sync_permits = kelvosyncersyncsemaphorenum;
    const int upload_permits = kelvosynceruploadsemaphorenum;
    // For example, seven downloads of 10 s on three permits need three rounds, 30 s; with a
    // lead-in of 2 s and a tail of 4 s the bound by download is 36 s.
    const double download_span = shortest_makespan(downloads, sync_permits);
    const double upload_span = shortest_makespan(uploads, upload_permits);
    const double by_download = min_pre + download_span + min_post;
    const double by_upload = min_pre_u + upload_span + min_post_u;
    // Each of the three is a lower bound by itself, so the largest is the tightest one that still
    // holds.
    const double bound = std::max({longest, by_download, by_upload});

    std::cout << "twenty: " << o.first << " first, " << o.second << " second, " << o.third
              << " third generation, plugged in at once (load before: " << load_before << ")\n";
    // Each sensor's road together, by erase: where the time went.
    std::sort(roads.begin(), roads.end(),
              [](const auto& a, const auto& b) { return a.second.erased < b.second.erased; });
    // Sensors without an erase hold -1 and so are listed first.
    for (const auto& [id, r] : roads)
        std::cout << "  " << id << ": download " << r.first_download << " → " << r.last_download
                  << " s, erased " << r.erased << " s\n";
    std::cout << "all erased: " << (all ? "yes" : "NO") << "; last erase " << wall
              << " s after the program started\n";
    std::cout << "bound = max(longest alone " << longest << " s; min lead-in " << min_pre
              << " + downloads on " << sync_permits << " permits " << download_span << " (Σ "
              << sum_d << ") + min tail " << min_post << " = " << by_download << " s; min lead-in "
              << min_pre_u << " + uploads on " << upload_permits << " permits " << upload_span
              << " + min tail " << min_post_u << " = " << by_upload << " s) = " << bound << " s\n";
    // A ratio of 1.00 would mean the fleet ran at the bound; 1.25 means a quarter longer.
    std::cout << "ratio wall / bound: " << std::setprecision(2) << wall / bound << "\n"
              << std::setprecision(1);
    // The share is of one core, so several busy threads can take it above 100%. The lower limit on
    // wall avoids a division by zero when nothing was erased.
    std::cout << "program: peak memory (VmHWM) " << syncing.peak_rss_kib << " KiB, CPU "
              << syncing.cpu_seconds << " s over " << wall << " s = " << std::setprecision(0)
              << 100 * syncing.cpu_seconds / std::max(wall, 1e-9) << "% of one core; threads "
              << syncing.threads << ", fds " << syncing.fds << "\n";
    if (idle_a && idle_b)
        std::cout << "idle (every row resting): CPU " << std::setprecision(2)
                  << idle_b->cpu_seconds - idle_a->cpu_seconds << " s over " << o.idle_seconds
                  << " s = " << std::setprecision(1)
                  << 100 * (idle_b->cpu_seconds - idle_a->cpu_seconds) / o.idle_seconds
                  << "% of one core\n";
    for (const auto& v : violations) std::cout << "VIOLATION " << v << "\n";
    std::cout << "verdict: " << (all && violations.empty() ? "PASS" : "FAIL") << "\n";
    return all && violations.empty() ? 0 : 1;
}

}  // namespace kelvo::fleet
