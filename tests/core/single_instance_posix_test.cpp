// The lock between processes of a POSIX system: started with fork, and the file's modes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <fstream>
#include <string>

#include "core/single_instance.h"
#include "lock_folder.h"

namespace kelvo {
namespace {
namespace fs = std::filesystem;

class SingleInstanceProcessTest : public testing::LockFolderTest {};

TEST_F(SingleInstanceProcessTest, AnotherProcessHoldingTheLockRefusesThisOne) {
    int ready[2];
    int release[2];
    ASSERT_EQ(pipe(ready), 0);
    ASSERT_EQ(pipe(release), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        int status = 1;
        try {
            SingleInstance held(lock_, "macosx");
            char byte = 'r';
            if (write(ready[1], &byte, 1) == 1 && read(release[0], &byte, 1) == 1) status = 0;
        } catch (const std::exception&) {
        }
        _exit(status);
    }
    char byte = 0;
    ASSERT_EQ(read(ready[0], &byte, 1), 1);
    EXPECT_THROW(SingleInstance(lock_, "macosx"), SingleInstanceHeld);

    ASSERT_EQ(write(release[1], &byte, 1), 1);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    for (int fd : {ready[0], ready[1], release[0], release[1]}) close(fd);

    EXPECT_NO_THROW(SingleInstance(lock_, "macosx"));
}

TEST_F(SingleInstanceProcessTest, ProgramsItStartedDoNotKeepTheLockAfterACrash) {
    // An instance starts a program and dies without cleaning up: the lock file stays, but the
    // program it started must not hold the lock, or no instance could ever start again.
    int report[2];
    ASSERT_EQ(pipe(report), 0);
    const pid_t instance = fork();
    ASSERT_GE(instance, 0);
    if (instance == 0) {
        close(report[0]);
        SingleInstance held(lock_, "macosx");
        int execed[2];
        if (pipe2(execed, O_CLOEXEC) != 0) _exit(1);
        const pid_t started = fork();
        if (started == 0) {
            execl("/bin/sleep", "sleep", "5", static_cast<char*>(nullptr));
            _exit(127);
        }
        close(execed[1]);
        char byte;
        while (read(execed[0], &byte, 1) > 0) {
        }  // end of file: the started program has replaced its image
        const bool sent = write(report[1], &started, sizeof started) == sizeof started;
        _exit(sent ? 0 : 1);  // no destructor: a crash
    }
    close(report[1]);
    pid_t started = 0;
    ASSERT_EQ(read(report[0], &started, sizeof started), static_cast<ssize_t>(sizeof started));
    close(report[0]);
    int status = 0;
    ASSERT_EQ(waitpid(instance, &status, 0), instance);
    ASSERT_TRUE(fs::exists(lock_));

    EXPECT_NO_THROW(SingleInstance(lock_, "macosx"));
    kill(started, SIGKILL);
}

// Another user's lock file in the shared temporary folder cannot be opened; that is no
// instance holding the lock. The attempt runs as user "nobody" when the test runs as root.
TEST_F(SingleInstanceProcessTest, AFileThatCannotBeOpenedIsNotAHeldLock) {
    std::ofstream(lock_) << "another user's";
    ASSERT_EQ(::chmod(lock_.c_str(), 0), 0);
    fs::permissions(dir_, fs::perms::all);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) _exit(2);
        try {
            SingleInstance taken(lock_, "linux");
            _exit(3);
        } catch (const SingleInstanceHeld&) {
            _exit(1);
        } catch (const SingleInstanceError&) {
            _exit(0);
        }
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1: taken for a held lock, 3: opened";
}

TEST_F(SingleInstanceProcessTest, SymbolicLinkAtTheLockPathIsRefused) {
    const fs::path target = dir_ / "victim";
    fs::create_symlink(target, lock_);
    EXPECT_THROW(SingleInstance(lock_, "macosx"), SingleInstanceError);
    EXPECT_FALSE(fs::exists(target));
}

}  // namespace
}  // namespace kelvo
