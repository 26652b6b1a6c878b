#include "app/port_access.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <cstdlib>

#include "engine/link_errors.h"

namespace kelvo {
namespace {

TEST(PortAccess, PortsThatAreMissingOrOpenGetNoStatus) {
    EXPECT_FALSE(port_permission_status("COM7"));
    EXPECT_FALSE(port_permission_status("/dev/nosuchport-kelvo"));
    EXPECT_FALSE(port_permission_status("/dev/null"));  // open to everyone
}

TEST(PortAccess, APortClosedToTheUserGetsAStatusNamingTheRules) {
    // A port only its owner may open; root opens everything, so the check runs as user
    // "nobody" in a child process then.
    char path[] = "/tmp/kelvo-port-XXXXXX";
    const int fd = ::mkstemp(path);
    ASSERT_GE(fd, 0);
    ::close(fd);
    ASSERT_EQ(::chmod(path, ::geteuid() == 0 ? 0600 : 0000), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(2);
        const auto status = port_permission_status(path);
        // The same words the state machines show while the port is refused.
        ::_exit(status == std::string(kPortPermissionStatus) ? 0 : 1);
    }
    int result = 0;
    ASSERT_EQ(::waitpid(child, &result, 0), child);
    ::unlink(path);
    ASSERT_TRUE(WIFEXITED(result));
    EXPECT_EQ(WEXITSTATUS(result), 0);
}

}  // namespace
}  // namespace kelvo
