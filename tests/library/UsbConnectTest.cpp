// A connect over USB through the library object reaches a simulated instrument on the fake USB bus or
// behind a fake HID probe, with the real driver of the model and the real transport above the fake.
#include "device/WzDevice.h"
#include "library/WzLinkApp.h"
#include "streamio/IoStream.h"
#include "tests/support/FakeHidBackend.h"
#include "tests/support/FakeUsbBackend.h"
#include "tests/support/PortFolder.h"
#include "tests/support/UsbInstrumentPeer.h"
#include "tools/wzsim/Instrument.h"
#include "tools/wzsim/Models.h"
#include "tools/wzsim/transports/Pty.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

namespace
{

using namespace Device;

constexpr uint32_t kWait = 10000;

class UsbConnectTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        setenv("WZLINK_USB_BULK_IDS", "1a2b:0100", 1);
        setenv("WZLINK_PROBE_VENDOR", "1A2B", 1);
        ASSERT_TRUE(theLinkApp.InitInstance());
    }
    void TearDown() override
    {
        theLinkApp.ExitInstance();
        unsetenv("WZLINK_USB_BULK_IDS");
        unsetenv("WZLINK_PROBE_VENDOR");
    }

    wztest::CScopedPortFolder m_Folder; // no serial port of the machine is ever tried
    wztest::CFakeUsbBackend m_Bus;
    wztest::CScopedFakeHidBackend m_Hid;
};

std::string SendText(uint32_t handle, const char* command)
{
    char answer[128];
    std::memset(answer, 'x', sizeof answer);
    int32_t n = theLinkApp.SendCommand(handle, command, answer, sizeof answer, 2000);
    return n > 0 ? std::string(answer) : std::string();
}

TEST_F(UsbConnectTest, Model0OverTheBulkDriverAnswersItsIdentification)
{
    wzsim::CInstrument instrument(*wzsim::FindModel(0));
    wztest::CFakeUsbDevice& device = m_Bus.AddDevice(0x1A2B, 0x0100, L"usb:1-2.4");
    wztest::AttachUsbInstrument(device, instrument);

    uint32_t handle = theLinkApp.ConnectDevice(0, ifUsb, 0, 0, nullptr, kWait);
    ASSERT_NE(handle, 0u);
    EXPECT_EQ(theLinkApp.FindDevice(handle)->GetStream()->GetName(), L"usb:1-2.4");

    std::string id = SendText(handle, "@ID@");
    EXPECT_NE(id.find("DU30-003-0417"), std::string::npos) << id;
    EXPECT_NE(device.Written(0x01).find("@ID@"), std::string::npos) << "the command went over bulk out";
    EXPECT_EQ(theLinkApp.DisconnectDevice(handle), 1);
}

TEST_F(UsbConnectTest, Model5OverTheProbeAnswersItsIdentification)
{
    constexpr uint32_t kFeatureLength = 16;
    wzsim::CInstrument instrument(*wzsim::FindModel(5));
    wztest::CFakeProbe& probe = m_Hid->AddProbe(L"/dev/hidraw0", kFeatureLength, 10, "1A2B");
    wztest::AttachProbeInstrument(probe, instrument, kFeatureLength - 3);

    uint32_t handle = theLinkApp.ConnectDevice(5, ifUsb, 0, 0, nullptr, kWait);
    ASSERT_NE(handle, 0u);
    std::string id = SendText(handle, "@ID@");
    EXPECT_NE(id.find("CA30-008-0099"), std::string::npos) << id;
    EXPECT_FALSE(probe.HostMessages().empty());
    EXPECT_EQ(theLinkApp.DisconnectDevice(handle), 1);
}

// The request is answered by the first instrument; the job goes on with the next device and registers
// it too: only a job whose request ran out of time is cancelled.
TEST_F(UsbConnectTest, ASearchWhoseRequestWasAnsweredGoesOnToTheNextDevice)
{
    wzsim::CInstrument first(*wzsim::FindModel(0));
    wzsim::CInstrument second(*wzsim::FindModel(0));
    wztest::AttachUsbInstrument(m_Bus.AddDevice(0x1A2B, 0x0100, L"usb:1-2.4"), first);
    wztest::AttachUsbInstrument(m_Bus.AddDevice(0x1A2B, 0x0100, L"usb:1-2.5"), second);

    ASSERT_EQ(theLinkApp.ConnectDevice(0, ifUsb, 0, 0, nullptr, kWait), 1u);
    // Bounded only so that a broken build cannot hang.
    for (int i = 0; i < 10000 && theLinkApp.GetDeviceCount() < 2; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_EQ(theLinkApp.GetDeviceCount(), 2u);
    const std::wstring names[] = {theLinkApp.FindDevice(1)->GetStream()->GetName(),
                                  theLinkApp.FindDevice(2)->GetStream()->GetName()};
    EXPECT_NE(names[0], names[1]);
    EXPECT_NE(SendText(2, "@ID@").find("DU30-003-0417"), std::string::npos);
}

TEST_F(UsbConnectTest, NoListedDeviceGivesNoHandle)
{
    wzsim::CInstrument instrument(*wzsim::FindModel(0));
    wztest::CFakeUsbDevice& device = m_Bus.AddDevice(0x1A2B, 0x0200, L"usb:1-3"); // id not in the setting
    wztest::AttachUsbInstrument(device, instrument);
    EXPECT_EQ(theLinkApp.ConnectDevice(0, ifUsb, 0, 0, nullptr, kWait), 0u);
}

} // namespace
