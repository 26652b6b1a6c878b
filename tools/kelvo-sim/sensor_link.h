#pragma once
// The port a plugged sensor sits behind: a pseudo-terminal whose other end the application
// opens, and a thread that passes bytes between it and the sensor. Output can be paced to
// the generation's baud rate.
#include <atomic>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

#include "sensor.h"

namespace kelvo::sim {

class SensorLink : public SensorOutput {
  public:
    // Opens the pseudo-terminal and starts the thread. `world_mutex` is held whenever the
    // sensor is called. Throws std::runtime_error when no pseudo-terminal can be made.
    SensorLink(Sensor& sensor, std::mutex& world_mutex, double bytes_per_second);
    ~SensorLink() override;
    SensorLink(const SensorLink&) = delete;
    SensorLink& operator=(const SensorLink&) = delete;

    const std::string& path() const { return path_; }

    // Called with the world lock held.
    void send(const std::string& bytes, double delay) override;
    // The sensor is gone: nothing more reaches it (world lock held).
    void detach() { detached_ = true; }
    // Discards what the sensor sent and the application has not read yet.
    void purge();
    // Waits (at most `timeout` seconds) until everything the sensor sent has been written and
    // read by the application: a link that drops after some bytes delivers them first.
    void drain(double timeout);
    // True when a process other than the simulator has the port open (the system path).
    bool opened_elsewhere() const;
    // The rate the port's line settings name (0: not a standard rate).
    int line_rate() const;

  private:
    struct Segment {
        double due;
        std::string bytes;
    };
    void run();
    void write_due(double now);

    Sensor& sensor_;
    std::mutex& world_mutex_;
    double bytes_per_second_;
    int master_ = -1;
    int slave_ = -1;
    std::string path_;
    std::atomic<bool> stop_{false};
    bool detached_ = false;  // guarded by the world lock

    std::mutex out_mutex_;
    std::deque<Segment> out_;
    double last_due_ = 0.0;
    double tokens_ = 0.0;
    double last_refill_ = 0.0;
    double in_tokens_ = 0.0;  // the application's bytes reach the sensor at the line rate too
    double in_refill_ = 0.0;
    std::thread thread_;
};

double monotonic_now();
// UTC seconds: the time sensors live in (their clocks, recordings, time-outs).
double wall_now();

}  // namespace kelvo::sim
