/*
 * Checks that a second ProcessRequests is refused while one exists, and that the end of the first
 * one's scope makes room again.
 */
#include "core/process_requests.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace kelvo {
namespace {

TEST(ProcessRequestsTest, OneHandlerAtATimeAndTheNextOnceItHasGone) {
    {
        const ProcessRequests first([](ProcessRequest) {});
        EXPECT_THROW(ProcessRequests([](ProcessRequest) {}), std::logic_error);
    }
    EXPECT_NO_THROW(ProcessRequests([](ProcessRequest) {}));
}

}  // namespace
}  // namespace kelvo
