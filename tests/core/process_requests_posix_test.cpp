/*
 * Sends real signals to the test's own process and checks which request each one delivers to the
 * handler, then that the default actions are back.
 */
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "core/process_requests.h"
#include "process_requests_seen.h"

namespace kelvo {
namespace {

TEST(ProcessRequestsPosixTest, SignalsReachTheHandlerAndTheDefaultsComeBack) {
    const std::pair<int, ProcessRequest> cases[] = {
        {SIGINT, ProcessRequest::stop},
        {SIGTERM, ProcessRequest::stop},
        {SIGUSR1, ProcessRequest::screenshot},
    };
    {
        testing::RequestsSeen seen;
        // Declared after seen and so destroyed before it, because the handler writes into seen.
        const ProcessRequests requests(seen.handler());
        std::vector<ProcessRequest> expected;
        for (const auto& [number, request] : cases) {
            ASSERT_EQ(::kill(::getpid(), number), 0);
            expected.push_back(request);
            // Waiting before the next signal keeps the order fixed, since signals pending together
            // may arrive in another.
            EXPECT_EQ(seen.wait_for(expected.size()), expected) << number;
        }
    }
    for (const auto& [number, request] : cases) {
        struct sigaction now = {};
        // A null new action only queries the current one.
        ASSERT_EQ(::sigaction(number, nullptr, &now), 0);
        EXPECT_EQ(now.sa_handler, SIG_DFL) << number;
    }
}

}  // namespace
}  // namespace kelvo
