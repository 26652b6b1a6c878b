#include <windows.h>

#include <gtest/gtest.h>

#include "core/process_requests.h"
#include "process_requests_seen.h"

namespace kelvo::detail {
BOOL WINAPI console_control_event(DWORD event);
}

namespace kelvo {
namespace {

// The console's events as the console delivers them: wine without a display has no console to
// send real ones from.
TEST(ProcessRequestsWindowsTest, ConsoleEventsReachTheHandlerAsStopsWhileItLives) {
    testing::RequestsSeen seen;
    {
        const ProcessRequests requests(seen.handler());
        // Registered: taking the routine off succeeds (then it goes back on).
        ASSERT_TRUE(::SetConsoleCtrlHandler(detail::console_control_event, FALSE));
        ASSERT_TRUE(::SetConsoleCtrlHandler(detail::console_control_event, TRUE));
        for (const DWORD event : {CTRL_C_EVENT, CTRL_BREAK_EVENT, CTRL_CLOSE_EVENT})
            EXPECT_TRUE(detail::console_control_event(event)) << event;
        // Log-off and shut-down stay the system's.
        EXPECT_FALSE(detail::console_control_event(CTRL_LOGOFF_EVENT));
        EXPECT_EQ(seen.wait_for(3), std::vector<ProcessRequest>(3, ProcessRequest::stop));
    }
    EXPECT_FALSE(::SetConsoleCtrlHandler(detail::console_control_event, FALSE))
        << "the routine is still registered";
    EXPECT_FALSE(detail::console_control_event(CTRL_C_EVENT));
}

}  // namespace
}  // namespace kelvo
