#pragma once
// Helpers of the Qt tests: a fresh bus per test and waiting on the Qt event loop.
#include <gtest/gtest.h>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <functional>
#include <string>
#include <vector>

#include "core/build_config.h"
#include "core/queue_network.h"
#include "ui/ui_trigger.h"

namespace kelvo::testing {

// Each test gets an empty bus without the put pause, and the shipped build configuration.
class QtBusTest : public ::testing::Test {
  protected:
    void SetUp() override {
        reset_qnet();
        qnet().set_put_pause(std::chrono::microseconds(0));
        reset_buildconfig();
    }
    void TearDown() override {
        settle();
        reset_buildconfig();
    }

    // Runs the event loop until pred holds or timeout_ms passed; returns pred().
    static bool wait_until(const std::function<bool()>& pred, int timeout_ms = 3000) {
        QElapsedTimer timer;
        timer.start();
        while (!pred() && timer.elapsed() < timeout_ms)
            QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents,
                                            10);
        return pred();
    }

    // Delivers posted trigger requests and runs the drains they asked for (one frame).
    static int frame() {
        QCoreApplication::sendPostedEvents(&UiClock::instance());
        return UiClock::instance().tick();
    }

    // Lets deferred deletions and pending frames run out.
    static void settle() {
        for (int i = 0; i < 3; ++i) {
            QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
            QCoreApplication::processEvents();
        }
        UiClock::instance().tick();
    }

    // Every message waiting in a queue, taken out.
    static std::vector<Json> taken(const std::string& qname) {
        std::vector<Json> out;
        for (auto& msg : qnet().gets(qname)) out.push_back(msg);
        return out;
    }

    // Sets flags of the build configuration for one test.
    static void configure(const std::function<void(BuildConfig&)>& change) {
        BuildConfig config = buildconfig();
        change(config);
        set_buildconfig(config);
    }
};

}  // namespace kelvo::testing
