/*
 * Drives the program against a simulated fleet for a set time, plugging and unplugging sensors at
 * random, then decides whether data handling and resource use held up. run_soak keeps one
 * SensorState per sensor and a growing list of batches, one for each memory a sensor was given. A
 * single loop does both the plug events and the sampling. After it the remaining data is drained
 * and the program stopped, and only then are the batches judged and the samples passed to
 * trend_of. Violations gather in one list and, with the flatness of the curves, decide the exit
 * code.
 */
#include "soak.h"

#include <algorithm>
#include <fstream>
#include <iomanip>
#include <iostream>
#include <random>
#include <thread>

#include "fleet_run.h"
#include "fleet_world.h"
#include "process_sample.h"
#include "trend.h"

namespace kelvo::fleet {
namespace {

// Small memories: each plug-in has a whole road to run in the few seconds a sensor stays.
MemorySize soak_size() {
    return {.first_seconds = 300, .second_seconds = 300, .third_bytes = 96 * 1024};
}

struct SensorState {
    std::string id;
    std::string generation;
    bool plugged = false;
    // Compared with now(), so it counts seconds from the start of the soak, not from the start of
    // the program.
    double next_at = 0;
    size_t batch = 0;  // index of its current batch
};

void pause(double seconds) {
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
}

// Levels are printed without decimals but the drift with two, because a drift that matters can be
// well below one unit per ten minutes.
void print_trend(const std::string& what, const Trend& t, const std::string& unit) {
    std::cout << std::left << std::setw(8) << what << std::right << std::fixed
              << std::setprecision(0) << " first " << t.first << " last " << t.last << " min "
              << t.min << " max " << t.max << " median " << t.median << std::setprecision(2)
              << "  drift " << t.slope_per_10min << " " << unit << "/10 min (" << t.per_load
              << " per sensor plugged; flat within ±" << t.allowed << ", " << t.fitted
              << " samples): " << (t.flat ? "FLAT" : "NOT FLAT") << "\n";
}

}  // namespace

int run_soak(const SoakOptions& o) {
    std::vector<FleetSensor> members;
    // With per_generation 2 this gives g1-0, g1-1, g2-0 and so on, six sensors, and the gateway
    // makes seven.
    for (const std::string g : {"1", "2", "3"})
        for (int i = 0; i < o.per_generation; ++i)
            members.push_back({"g" + g + "-" + std::to_string(i), g});
    members.push_back({"gw-0", "gateway"});
    const MemorySize size = soak_size();
    FleetRun run(fleet_world(testing::KelvoSim::default_world(), members, size, false), o.pace,
                 o.kelvosync, o.platform);
    // Every random choice draws from this one generator. The seed fixes the sequence of draws, but
    // which sensor takes which draw also depends on the order in which they come due on the clock.
    std::mt19937 rng(o.seed);
    auto uniform = [&](double a, double b) { return std::uniform_real_distribution<>(a, b)(rng); };

    std::vector<Batch> batches;
    std::vector<SensorState> sensors;
    for (const auto& member : members) {
        SensorState s{member.id, member.generation};
        // Spreads the first plug-ins over the first five seconds instead of making them all at
        // once.
        s.next_at = uniform(0, 5);
        s.batch = batches.size();
        // The memory is read before the program starts, so the batch keeps the full contents to
        // judge by after the sensor has been erased.
        batches.push_back({member.id, member.generation, run.memory(member.id)});
        sensors.push_back(s);
    }

    std::ofstream csv(o.csv);
    csv << "seconds,threads,fds,rss_kib,peak_rss_kib,cpu_seconds,plugged,synced\n";
    std::vector<Point> threads, fds, rss;
    std::vector<std::string> violations, notes;
    size_t synced = 0, plugs = 0;

    run.start_app();
    pause(5);
    // Taken before the first plug call, so it shows the program idle; the sample after the drain
    // is compared with it.
    const auto baseline = campaign::sample_process(run.app().pid());
    const auto start = std::chrono::steady_clock::now();
    auto now = [&] {
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    };
    double next_sample = 0;
    std::cerr << "soak: " << sensors.size() << " sensors for " << o.seconds << " s, seed " << o.seed
              << ", samples in " << o.csv << "\n";

    while (now() < o.seconds) {
        // A program that ended stops the loop at once, since there is nothing left to plug into or
        // sample; the closing steps and the report still run.
        if (!run.app().running()) {
            violations.push_back("the program ended during the soak at " +
                                 std::to_string(int(now())) + " s");
            break;
        }
        for (auto& s : sensors) {
            if (now() < s.next_at) continue;
            // The unplug does not wait for a transfer to finish, so it can fall anywhere in a
            // sensor's road. The sensor then stays out for 2 to 10 s.
            if (s.plugged) {
                run.unplug(s.id);
                s.plugged = false;
                s.next_at = now() + uniform(2, 10);
                continue;
            }
            // This refers into batches, so it must not be used after the push_back below, which
            // may move the elements.
            Batch& current = batches[s.batch];
            // The sensor counts as erased when its memory is empty now but was not when the batch
            // began. This is looked at only just before a plug-in, so new data is put in while the
            // sensor is out.
            if (s.generation != "gateway" && campaign::memory_empty(run.memory(s.id)) &&
                !campaign::memory_empty(current.memory)) {
                // Erased: keep the erase it heard, then give it new data of its own.
                long cursor = current.since_seq;
                for (const auto& h : run.heard(s.id, current.since_seq)) {
                    cursor = std::max(cursor, h.value("seq", 0L));
                    if (h.value("line", "") == erase_word(s.generation))
                        current.erase_lines.push_back(h);
                }
                current.replaced = true;
                ++synced;
                const int seed = std::uniform_int_distribution<>(1, 1 << 30)(rng);
                run.sim().request("control", "PUT", "/sensors/" + s.id + "/memory",
                                  memory_of(s.generation, size, seed).dump());
                // The index is taken before the push_back, when the size is still the position the
                // new batch will get.
                s.batch = batches.size();
                // The memory is read back from the simulator rather than reusing the body sent, so
                // the batch records what the sensor really holds.
                batches.push_back({s.id, s.generation, run.memory(s.id), cursor});
            }
            run.plug(s.id);
            ++plugs;
            s.plugged = true;
            s.next_at = now() + uniform(5, 60);
        }
        // The due time moves by a fixed step and not from now(), so a late pass does not shift the
        // later samples: with a step of 5, a sample taken at 5.2 still leaves the next one due at
        // 10.
        if (now() >= next_sample) {
            next_sample += o.sample_every;
            if (const auto p = campaign::sample_process(run.app().pid())) {
                const double t = now();
                // The number of sensors in at this moment is the load of all three points, which
                // lets trend_of separate it from drift.
                const long plugged = std::count_if(sensors.begin(), sensors.end(),
                                                   [](const SensorState& s) { return s.plugged; });
                csv << std::fixed << std::setprecision(1) << t << "," << p->threads << "," << p->fds
                    << "," << p->rss_kib << "," << p->peak_rss_kib << "," << std::setprecision(2)
                    << p->cpu_seconds << "," << plugged << "," << synced << "\n"
                    << std::flush;
                threads.push_back({t, double(p->threads), double(plugged)});
                fds.push_back({t, double(p->fds), double(plugged)});
                rss.push_back({t, double(p->rss_kib), double(plugged)});
            }
        }
        pause(0.25);
    }
    const double soak_seconds = now();

    // Every sensor out; then each one that still holds data is plugged in once more and must
    // be uploaded and erased.
    for (auto& s : sensors) {
        // This covers sensors that are already out as well, so every row is checked to be gone.
        if (!run.unplug_and_see_row_go(s.id, 15.0))
            violations.push_back(s.id + ": row still there 15 s after the unplug (hang)");
        s.plugged = false;
    }
    std::vector<std::string> again;
    for (auto& s : sensors)
        if (!campaign::memory_empty(run.memory(s.id))) again.push_back(s.id);
    pause(1);
    for (const auto& id : again) run.plug(id);
    const auto last_round = std::chrono::steady_clock::now();
    // The 180 s are shared by all these sensors together. With an empty list all_of is true at
    // once and nothing is waited for.
    while (std::chrono::steady_clock::now() - last_round < std::chrono::seconds(180)) {
        if (std::all_of(again.begin(), again.end(), [&](const std::string& id) {
                return campaign::memory_empty(run.memory(id));
            }))
            break;
        pause(0.5);
    }
    pause(3);  // the rows settle into their watching loops
    for (const auto& id : again)
        if (!run.unplug_and_see_row_go(id, 15.0))
            violations.push_back(id + ": row still there 15 s after the unplug (hang)");
    pause(10);
    // Must come before the stop, while there is still a process to sample, and after the pause,
    // which gives it time to let go of threads and files.
    const auto settled = campaign::sample_process(run.app().pid());
    const auto [status, ended] = run.app().stop(30.0);
    if (!ended)
        violations.push_back("the program did not end within 30 s of SIGTERM");
    else if (status != 0)
        violations.push_back("the program ended with status " + std::to_string(status));

    // Judged after the program has been stopped, so it can no longer change a memory while the
    // batches are compared.
    for (auto& v : run.judge(batches, notes)) violations.push_back(std::move(v));

    // A sixth of the time actually soaked, at most 300 s: 600 s give a warm-up of 100 s, 1800 s or
    // more give 300 s.
    const double warmup = std::min(300.0, soak_seconds / 6);
    const Trend t_threads = trend_of(threads, warmup, 1.0, 0.02);
    const Trend t_fds = trend_of(fds, warmup, 2.0, 0.02);
    // The 1024 KiB floor decides up to a median of 51200 KiB; above that the 2% share is larger,
    // so 80000 KiB allow 1600.
    const Trend t_rss = trend_of(rss, warmup, 1024.0, 0.02);
    std::cout << "soak: " << int(soak_seconds) << " s, seed " << o.seed << ", " << sensors.size()
              << " sensors (" << o.per_generation << " of each generation and a gateway), " << plugs
              << " plug-ins, " << synced << " memories synced and refilled, " << batches.size()
              << " memories judged, " << threads.size() << " samples every " << o.sample_every
              << " s in " << o.csv << "\n";
    std::cout << "fitted after a warm-up of " << int(warmup)
              << " s; drift: the time coefficient of value = a + drift·t + b·plugged (least "
                 "squares); flat: |drift| <= max(floor, 2% of the median) per 10 min (floors: "
                 "1 thread, 2 fds, 1024 KiB)\n";
    print_trend("threads", t_threads, "threads");
    print_trend("fds", t_fds, "fds");
    print_trend("rss_kib", t_rss, "KiB");
    bool back = true;
    if (baseline && settled) {
        // Only threads and open files are compared; the resident memory is printed but does not
        // decide whether the program is back to idle.
        back = settled->threads == baseline->threads && settled->fds <= baseline->fds + 2;
        std::cout << "idle with nothing plugged: before threads " << baseline->threads << " fds "
                  << baseline->fds << " rss " << baseline->rss_kib << " KiB; after threads "
                  << settled->threads << " fds " << settled->fds << " rss " << settled->rss_kib
                  << " KiB (peak " << settled->peak_rss_kib << " KiB, cpu " << std::setprecision(1)
                  << settled->cpu_seconds << " s): " << (back ? "BACK TO IDLE" : "NOT BACK TO IDLE")
                  << " (threads equal, fds within 2)\n";
    }
    if (!again.empty())
        std::cout << "final plug-in: " << again.size() << " sensors still held data\n";
    // Notes are left out when they contain " in kelvo" or when their first " in " begins at index
    // 2, right after two leading characters. This affects the printing alone, not the verdict.
    for (const auto& n : notes)
        if (n.find(" in kelvo") == std::string::npos && n.find(" in ") != 2)
            std::cout << "note: " << n << "\n";
    for (const auto& v : violations) std::cout << "VIOLATION " << v << "\n";
    std::cout << "data: " << (violations.empty() ? "safe" : "VIOLATIONS") << "; program ended "
              << (ended ? "on SIGTERM with status " + std::to_string(status) : "only by SIGKILL")
              << "\n";
    const bool flat = t_threads.flat && t_fds.flat && t_rss.flat && back;
    std::cout << "verdict: " << (violations.empty() && flat ? "PASS" : "FAIL") << "\n";
    return violations.empty() && flat ? 0 : 1;
}

}  // namespace kelvo::fleet
