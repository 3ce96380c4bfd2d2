#include "device/common/Callback.h"

#include <gtest/gtest.h>

#include <mutex>

namespace
{

class AbortFlagTest : public ::testing::Test
{
protected:
    ~AbortFlagTest() override { Device::SetAbortRequested(false); }
};

TEST_F(AbortFlagTest, ReadsAndWritesUnderTheHeldLockWithoutBlocking)
{
    // The device thread and its jobs ask for the flag while they already hold the lock.
    std::lock_guard held(Device::g_ThreadLock);
    EXPECT_FALSE(Device::IsAbortRequested());
    Device::SetAbortRequested(true);
    EXPECT_TRUE(Device::IsAbortRequested());
    EXPECT_TRUE(Device::IsAbortRequested(nullptr));
    Device::SetAbortRequested(false);
    EXPECT_FALSE(Device::IsAbortRequested(nullptr));
}

TEST_F(AbortFlagTest, ServesAsTheEngineAbortCallback)
{
    bool (*callback)(void*) = Device::IsAbortRequested;
    EXPECT_FALSE(callback(nullptr));
    Device::SetAbortRequested(true);
    EXPECT_TRUE(callback(nullptr));
}

} // namespace
