// The Dedadaru on the simulator: the power query, the login, the reconnect after an update and the
// update steps' own rules (chunk size, drop of the connection, programming without a callback).
#include "device/instruments/DedadaruDevice.h"
#include "device/update/UpdatePackage.h"
#include "tests/device/DriverOnSimulator.h"
#include "tests/device/UpdateOnSimulator.h"
#include "tests/support/MemoryStream.h"
#include "tools/wzsim/dialects/BinaryDialect.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

using Device::CDedadaruDevice;
using Device::SDeviceInfo;
using Device::SPowerInfo;
using wztest::CDriverOnSimulator;

namespace
{

// Casts without a check, so this is only valid when the line's driver is a CDedadaruDevice; every
// test in this file builds its line with model 10.
CDedadaruDevice& DedadaruOf(CDriverOnSimulator& line)
{
    return static_cast<CDedadaruDevice&>(line.Device());
}

// Only the battery voltage is set on the simulator. The answer comes back as the string "3650",
// and the line state reads offline, so its fields reach SPowerInfo as text.
TEST(DedadaruDeviceTest, PowerQueryTakesSevenFields)
{
    CDriverOnSimulator line(10);
    SDeviceInfo identified;
    ASSERT_TRUE(line.Device().Identify(identified)); // which also makes the instrument end lines with CR
    wzsim::SPowerState power;
    power.nBatteryMv = 3650;
    line.Instrument().SetPower(power);
    SPowerInfo info;
    ASSERT_TRUE(DedadaruOf(line).GetPowerInfo(info));
    EXPECT_EQ(info.battery_voltage, L"3650");
    EXPECT_EQ(info.power_line_state, L"AC_LINE_OFFLINE");

    // No answer, no power information.
    line.Instrument().SetFaults({true});
    EXPECT_FALSE(DedadaruOf(line).GetPowerInfo(info));
}

// The simulator answers flag level 7, and the driver stores 0x17 (7 with bit 0x10 added). Logging
// out ends the simulator's session and resets the stored flags to 0.
TEST(DedadaruDeviceTest, LoginHasNoVersionGateAndLogoutSendsItsCommand)
{
    CDriverOnSimulator line(10);
    SDeviceInfo identified;
    ASSERT_TRUE(line.Device().Identify(identified));
    wzsim::SLoginState state;
    state.nFlags = 7;
    line.Instrument().SetLogin(state);
    Device::SRemoteLoginInfo login;
    login.strUser = L"service";
    login.strPassword = L"pw";
    EXPECT_TRUE(DedadaruOf(line).RemoteLogin(login));
    EXPECT_EQ(DedadaruOf(line).GetLoginInfo().nFlags, 0x17);
    EXPECT_TRUE(DedadaruOf(line).RemoteLogout());
    EXPECT_FALSE(line.Instrument().Login().bLoggedIn);
    EXPECT_EQ(DedadaruOf(line).GetLoginInfo().nFlags, 0);
}

TEST(DedadaruDeviceTest, ReconnectAfterUpdateByContentKind)
{
    CDriverOnSimulator line(10);
    SDeviceInfo info;
    // Starting at -1 shows whether each call really writes the wait.
    int wait = -1;
    // An operating-system update cannot reconnect at once: it fails and asks for a 70000 ms wait.
    // A Bluetooth-module update succeeds with no wait. Neither of them sends anything, which the
    // empty written stream below confirms.
    EXPECT_FALSE(DedadaruOf(line).ReconnectAfterUpdate(info, Device::ckOperatingSystem, &wait));
    EXPECT_EQ(wait, 70000);
    EXPECT_TRUE(DedadaruOf(line).ReconnectAfterUpdate(info, Device::ckBluetoothModule, &wait));
    EXPECT_EQ(wait, 0);
    EXPECT_TRUE(line.Stream().Written().empty());

    // An application update: identified again and logged in again with the stored login.
    ASSERT_TRUE(line.Device().Identify(info));
    wzsim::SLoginState state;
    state.nFlags = 5;
    line.Instrument().SetLogin(state);
    Device::SRemoteLoginInfo login;
    login.strUser = L"service";
    ASSERT_TRUE(DedadaruOf(line).RemoteLogin(login));
    line.Instrument().SetLogin(state); // logged out again by the instrument's restart
    EXPECT_TRUE(DedadaruOf(line).ReconnectAfterUpdate(info, Device::ckApplication, &wait));
    EXPECT_EQ(info.strDeviceName, L"Dedadaru");
    EXPECT_TRUE(line.Instrument().Login().bLoggedIn);
    EXPECT_EQ(line.Instrument().Login().strUser, "service");

    // A silent instrument is asked twice, ten seconds apart.
    line.Instrument().SetFaults({true});
    // The time is read from the line's virtual clock. So the 10000 ms below is simulated time
    // covering the two attempts, not real waiting.
    const uint64_t start = line.Clock().NowMs();
    EXPECT_FALSE(DedadaruOf(line).ReconnectAfterUpdate(info, Device::ckApplication, &wait));
    EXPECT_GE(line.Clock().NowMs() - start, 10000u);
}

// The entry mode and the simulator's current mode are both the low nibble of the exit mode, so
// leaving starts from where the instrument already is. Every mode except 0x0C drops both stream
// and command engine when UpdateFinish runs. For example, 0x21 has low nibble 1 and is dropped,
// while 0x0C (nibble 12) stays connected. The interface stays serial either way.
TEST(DedadaruDeviceTest, AnExitModeThatEndsTheConnectionDropsStreamAndEngineAtTheEnd)
{
    for (uint8_t exitMode : {0x00, 0x40, 0x21, 0x31, 0x0C})
    {
        SCOPED_TRACE(testing::Message() << "exit mode " << int(exitMode));
        CDriverOnSimulator line(10);
        Device::CPackageHeader package;
        Device::SUpdateBlock block;
        block.nEntryMode = exitMode & 0x0F;
        block.nExitMode = exitMode;
        wzsim::Binary(line.Instrument()).nMode = exitMode & 0x0F;
        // Zeroes the simulator's switchMs table so that the loop runs no timed mode switches.
        wzsim::Binary(line.Instrument()).switchMs.fill(0);
        ASSERT_EQ(DedadaruOf(line).UpdateLeaveMode(package, block), Device::ecOk);
        EXPECT_EQ(DedadaruOf(line).UpdateFinish(), Device::ecOk);
        const bool dropped = exitMode != 0x0C;
        // Before UpdateFinish the stream is still attached, because UpdateLeaveMode returned ecOk
        // and the check happens only here.
        EXPECT_EQ(line.Device().GetStream() == nullptr, dropped);
        EXPECT_EQ(line.Device().GetCommands() == nullptr, dropped);
        EXPECT_EQ(line.Device().GetInterface(), Device::ifSerial);
    }
}

// UpdateLeaveMode with exit mode 0x00 would drop the connection at the end. The check of the next
// package fails on its signature, and the UpdateFinish after it must still keep the stream, so the
// drop is not carried over into a later update.
TEST(DedadaruDeviceTest, AFailedUpdateLeavesNoDropForTheNextOne)
{
    CDriverOnSimulator line(10);
    Device::CPackageHeader package;
    Device::SUpdateBlock block;
    block.nExitMode = 0x00;
    wzsim::Binary(line.Instrument()).nMode = 0;
    ASSERT_EQ(DedadaruOf(line).UpdateLeaveMode(package, block), Device::ecOk);
    // The update failed here; the next one begins with its check.
    package.m_nTargetSignature = 0x01020304;
    EXPECT_NE(DedadaruOf(line).UpdateCheck(package), Device::ecOk);
    EXPECT_EQ(DedadaruOf(line).UpdateFinish(), Device::ecOk);
    EXPECT_NE(line.Device().GetStream(), nullptr);
}

// The firmware is a 20000-byte pattern (i * 13 cut to a byte). It goes over in 8192-byte chunks:
// 8192 + 8192 + 3616, so three chunks. No callback is set on the device, and programming still
// happens exactly once.
TEST(DedadaruDeviceTest, UpdateWriteProgramsAlsoWithoutACallback)
{
    CDriverOnSimulator line(10);
    wzsim::SBinaryState& state = wzsim::Binary(line.Instrument());
    std::vector<uint8_t> firmware(20000);
    for (size_t i = 0; i < firmware.size(); ++i)
        firmware[i] = static_cast<uint8_t>(i * 13);
    wztest::CMemoryStream package(firmware);
    ASSERT_TRUE(line.Device().AttachPackageStream(&package));
    Device::SUpdateBlock block;
    block.nLength = static_cast<uint32_t>(firmware.size());
    block.nExitMode = 0x40;
    EXPECT_EQ(DedadaruOf(line).UpdateTransfer(block), Device::ecOk);
    EXPECT_EQ(state.strFirmware, std::string(firmware.begin(), firmware.end()));
    EXPECT_EQ(state.nChunks, 3u); // 8192-byte chunks
    EXPECT_EQ(DedadaruOf(line).UpdateWrite(block), Device::ecOk);
    EXPECT_EQ(state.nPrograms, 1u);
    // The package stream is a local, so it is detached before it goes out of scope.
    line.Device().DetachPackageStream();
}

// Operation progress is requested only for packages with fewer than 10 blocks: the flag is set for
// 9 blocks and not for 10. The callback is detached on each pass because the recorder is local to
// the loop.
TEST(DedadaruDeviceTest, EnterModeAsksShortPackagesForOperationProgress)
{
    for (uint32_t blocks : {9u, 10u})
    {
        CDriverOnSimulator line(10);
        wztest::CUpdateRecorder callback;
        ASSERT_TRUE(line.Device().SetCallback(&callback));
        Device::CPackageHeader package;
        package.m_nBlockCount = blocks;
        Device::SUpdateBlock block;
        block.nEntryMode = 0x0C;
        EXPECT_EQ(DedadaruOf(line).UpdateEnterMode(package, block), Device::ecOk);
        EXPECT_EQ(callback.m_bOperationProgress, blocks < 10);
        line.Device().DetachCallback();
    }
}

} // namespace
