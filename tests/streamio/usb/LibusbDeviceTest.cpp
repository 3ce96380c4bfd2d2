// The libusb backend's device rules (claim, cancellation, close) on scripted libusb calls: no USB bus is
// needed, and the transfers are libusb's own records, completed as libusb completes them.
#include "streamio/usb/LibusbDevice.h"
#include "streamio/StreamErrors.h"
#include "tests/support/VirtualClock.h"
#include "util/Clock.h"

#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <vector>

using namespace StreamIO;

namespace
{

// What the scripted platform holds: a kernel driver bound to interface 0, the claims, the transfers in
// flight and the completions the next event handling delivers.
struct SPlatform
{
    bool bDriverBound = true;
    bool bAutoDetach = false;
    bool bCancelCompletes = true;
    bool bClosed = false;
    std::set<int> claimed;
    std::vector<libusb_transfer*> inFlight;
    std::vector<libusb_transfer*> completing;
};
SPlatform g_Platform;

void Deliver(libusb_transfer* transfer, libusb_transfer_status status)
{
    std::erase(g_Platform.inFlight, transfer);
    transfer->status = status;
    transfer->actual_length = 0;
    transfer->dev_handle = nullptr; // the handle is a stand-in that libusb must never read
    transfer->callback(transfer);
}

const SLibusbCalls kScripted = {
    [](libusb_device_handle*, int enable)
    {
        g_Platform.bAutoDetach = enable != 0;
        return 0;
    },
    [](libusb_device_handle*, int number)
    {
        // usbfs refuses a claim of an interface a kernel driver holds, unless libusb detaches it.
        if (g_Platform.bDriverBound && !g_Platform.bAutoDetach) return static_cast<int>(LIBUSB_ERROR_BUSY);
        g_Platform.claimed.insert(number);
        return 0;
    },
    [](libusb_device_handle*, int number)
    {
        g_Platform.claimed.erase(number);
        return 0;
    },
    [](libusb_transfer* transfer)
    {
        g_Platform.inFlight.push_back(transfer);
        return 0;
    },
    [](libusb_transfer* transfer)
    {
        if (g_Platform.bCancelCompletes) g_Platform.completing.push_back(transfer);
        return 0;
    },
    [](libusb_context*, timeval* tv, int*)
    {
        if (g_Platform.completing.empty())
        {
            wz::SleepMs(static_cast<uint32_t>(tv->tv_sec * 1000 + tv->tv_usec / 1000));
            return 0;
        }
        std::vector<libusb_transfer*> now;
        now.swap(g_Platform.completing);
        for (libusb_transfer* transfer : now)
            Deliver(transfer, LIBUSB_TRANSFER_CANCELLED);
        return 0;
    },
    [](libusb_device_handle*)
    {
        // Closing the node releases its claims; transfers still in flight are forgotten, not completed.
        g_Platform.bClosed = true;
        g_Platform.claimed.clear();
    },
};

class LibusbDeviceTest : public ::testing::Test
{
protected:
    LibusbDeviceTest() { g_Platform = SPlatform{}; }

    std::unique_ptr<IUsbDevice> Open()
    {
        return MakeLibusbDevice(nullptr, reinterpret_cast<libusb_device_handle*>(&g_Platform), kScripted);
    }
    static std::shared_ptr<SUsbTransfer> InTransfer()
    {
        auto transfer = std::make_shared<SUsbTransfer>();
        transfer->nEndpoint = 0x81;
        transfer->buffer.resize(64);
        return transfer;
    }

    wztest::CScopedVirtualClock m_Clock;
};

TEST_F(LibusbDeviceTest, ClaimDetachesAKernelDriverThatHoldsTheInterface)
{
    auto device = Open();
    EXPECT_EQ(device->ClaimInterface(0), errNone);
    EXPECT_TRUE(g_Platform.bAutoDetach);
    EXPECT_EQ(g_Platform.claimed, std::set<int>{0});
    EXPECT_EQ(device->Close(), errNone);
    EXPECT_TRUE(g_Platform.bClosed);
}

TEST_F(LibusbDeviceTest, CloseCancelsTransfersInFlightAndReleasesTheInterface)
{
    auto device = Open();
    ASSERT_EQ(device->ClaimInterface(0), errNone);
    auto transfer = InTransfer();
    ASSERT_EQ(device->Submit(transfer), errNone);
    EXPECT_EQ(device->Close(), errNone);
    EXPECT_TRUE(transfer->IsDone());
    EXPECT_EQ(transfer->nStatus, errOperationAborted);
    EXPECT_TRUE(g_Platform.claimed.empty());
    EXPECT_TRUE(g_Platform.bClosed);
}

TEST_F(LibusbDeviceTest, ACancellationThatNeverCompletesDoesNotKeepTheHandle)
{
    g_Platform.bCancelCompletes = false;
    auto device = Open();
    ASSERT_EQ(device->ClaimInterface(0), errNone);
    auto transfer = InTransfer();
    ASSERT_EQ(device->Submit(transfer), errNone);
    device->Cancel(*transfer);
    EXPECT_EQ(device->Close(), errNone);
    // The handle is closed and nothing stays claimed, so the next open of the device can claim it.
    EXPECT_TRUE(g_Platform.bClosed);
    EXPECT_TRUE(g_Platform.claimed.empty());
    EXPECT_FALSE(transfer->IsDone());

    // A completion that still comes finds its record alive and lets it go.
    ASSERT_EQ(g_Platform.inFlight.size(), 1u);
    Deliver(g_Platform.inFlight.front(), LIBUSB_TRANSFER_CANCELLED);
    EXPECT_TRUE(transfer->IsDone());
    EXPECT_EQ(transfer.use_count(), 1);
}

} // namespace
