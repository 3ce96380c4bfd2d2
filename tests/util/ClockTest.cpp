// The clock seam during the process's exit: a thread still running (one the library's stop had to
// leave) keeps reading the clock while static objects are destroyed; and the cancel token of one thread.
#include "util/Clock.h"
#include "tests/support/ChildProcess.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace
{

TEST(ClockSeam, AThreadReadingTheClockThroughTheProcessExitDoesNotEndIt)
{
    if (!wztest::ProgramEmulator().empty())
        GTEST_SKIP()
            << "not run under " << wztest::ProgramEmulator().front()
            << ": the emulator itself aborts in a forked child (its own threads); the exit is tested where "
               "programs run natively";
    // Forked while this program runs no other thread; the child starts its own and exits normally
    // under it, as a host program returns from main. A few rounds, since the exit is a race.
    for (int round = 0; round < 8; ++round)
    {
        pid_t child = fork();
        ASSERT_NE(child, -1);
        if (child == 0)
        {
            static std::atomic<bool> reading{false};
            std::thread(
                []
                {
                    for (;;)
                    {
                        wz::NowMs();
                        reading = true;
                    }
                })
                .detach();
            while (!reading)
                std::this_thread::yield();
            std::exit(0);
        }
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status)) << "round " << round << ": ended by signal " << WTERMSIG(status);
        EXPECT_EQ(WEXITSTATUS(status), 0);
    }
}

// A token ends the waits of the thread it is installed on, at once and also in the middle of a wait, and
// is seen there only: another thread's wait runs its whole time-out.
TEST(CancelToken, EndsTheWaitsOfItsOwnThreadOnly)
{
    wz::CCancelToken token;
    std::atomic<bool> inside{false};
    int cancelledWait = 0;
    bool sleptThrough = true;
    bool sawIt = false;
    std::thread worker(
        [&]
        {
            const wz::CCancelScope scope(&token);
            inside = true;
            cancelledWait = wz::PollFd(-1, 0, 20000); // ended by the raise below
            sleptThrough = wz::SleepMs(20000);
            sawIt = wz::IsCancelRaised();
        });
    while (!inside)
        std::this_thread::yield();
    EXPECT_EQ(wz::PollFd(-1, 0, 20), 0); // this thread has no token: a plain time-out
    token.Raise();
    worker.join();
    EXPECT_EQ(cancelledWait, -1);
    EXPECT_FALSE(sleptThrough);
    EXPECT_TRUE(sawIt);
    EXPECT_FALSE(wz::IsCancelRaised());
    {
        const wz::CCancelScope scope(&token);
        EXPECT_EQ(wz::PollFd(-1, 0, 20000), -1);
    }
    // Outside its scope the raised token ends nothing.
    EXPECT_EQ(wz::PollFd(-1, 0, 1), 0);
}

} // namespace
