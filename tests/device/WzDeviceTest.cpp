// The instrument base class: construction, the attach and detach rules, ownership, the forwarding to
// the engine with and without one, the base login, the information query and the error texts.
#include "device/WzDevice.h"
#include "device/commands/WzCommands.h"
#include "device/common/Callback.h"
#include "device/texts/StringTable.h"
#include "device/update/UpdateErrors.h"
#include "device/update/UpdatePackage.h"
#include "tests/device/DriverOnSimulator.h"
#include "tests/support/ScriptedStream.h"
#include "tests/support/VirtualClock.h"
#include "tools/wzsim/Instrument.h"
#include "tools/wzsim/transports/ScriptedPeer.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

using Device::CWzDevice;
using Device::SDeviceInfo;
using Device::SRemoteLoginInfo;
using wztest::CScopedVirtualClock;
using wztest::CScriptedStream;

namespace
{

// A minimal concrete device: the base receives type 7, a name, an interface mask and product code
// 0x2A, and each pure virtual gets a fixed answer, so the base class can be tested on its own.
class CTestDevice : public CWzDevice
{
public:
    // The construction test expects ifSerial combined with ifUsb to read back as a mask of 3.
    CTestDevice() : CWzDevice(7, L"Test model", Device::ifSerial | Device::ifUsb, 0x2A) {}
    // Here the name comes from the string table by id, so an id with no entry gives an empty name.
    explicit CTestDevice(unsigned nameId) : CWzDevice(7, nameId, Device::ifSerial, 0x2A) {}

    CWzDevice* CreateInstance() override { return new CTestDevice(); }
    bool Identify(SDeviceInfo&) override { return false; }
    const std::wstring& GetInfoText() override { return m_strText; }
    const std::wstring& GetSerialNumber() override { return m_strText; }
    bool GetVersionList(Device::CContents&) override { return false; }
    bool IsLoginFlagExempt() override { return m_bExempt; }

    // Exposes the base's login record, so a test can seed its code and can pass the stored record
    // itself to RemoteLogin.
    SRemoteLoginInfo& LoginRecord() { return m_LoginInfo; }
    // Read by IsLoginFlagExempt, which decides whether the base login sets the 0x10 flag.
    bool m_bExempt = false;

private:
    std::wstring m_strText;
};

// A stream that tells when it is destroyed.
class CWatchedStream : public CScriptedStream
{
public:
    // The flag must outlive the stream, because the destructor writes through this pointer.
    explicit CWatchedStream(bool* destroyed) : m_pDestroyed(destroyed) {}
    // Lets a test see that the device, not the test, deleted a stream it was given with new.
    ~CWatchedStream() override { *m_pDestroyed = true; }

private:
    bool* m_pDestroyed;
};

// Every handler does nothing; the type only fills the callback slot, which takes one non-null
// pointer at a time.
struct SNullCallback : Device::CCallback
{
    void OnDeviceFound(CWzDevice*) override {}
    void OnStatusText(std::wstring&) override {}
    void OnUpdateFinished(std::wstring&, int) override {}
    void OnProgress(int, int, int) override {}
};

TEST(WzDeviceTest, ConstructionGivesTheInitialValues)
{
    CTestDevice device;
    EXPECT_EQ(device.GetDeviceType(), 7);
    EXPECT_EQ(device.GetName(), L"Test model");
    EXPECT_EQ(device.GetInterfaceMask(), 3);
    EXPECT_EQ(device.GetProductCode(), 0x2A);
    EXPECT_EQ(device.GetInterface(), 0);
    EXPECT_EQ(device.GetStream(), nullptr);
    EXPECT_EQ(device.GetCommands(), nullptr);
    EXPECT_FALSE(device.GetUpdateOption());
    EXPECT_EQ(*device.GetPortSettings(), StreamIO::SRs232Settings());
    EXPECT_EQ(device.GetPortSettings()->nMarker, 0xA500u);
    EXPECT_EQ(device.GetLoginInfo().nFlags, 0);
    EXPECT_EQ(device.GetLoginInfo().strUser, L"");

    EXPECT_EQ(CTestDevice(Device::idsUsb).GetName(), L"USB");
    EXPECT_EQ(CTestDevice(12345).GetName(), L"");
}

TEST(WzDeviceTest, AttachStreamRefusesWhatItCannotUseAndChangesNothing)
{
    CTestDevice device;
    CScriptedStream stream;
    // None of these interface values is accepted, and each refusal must leave the stream, the
    // engine and the interface as they were.
    for (int interfaceType : {0, 3, 8, -1, 5})
    {
        EXPECT_FALSE(device.AttachStream(&stream, interfaceType)) << interfaceType;
        EXPECT_EQ(device.GetStream(), nullptr);
        EXPECT_EQ(device.GetCommands(), nullptr);
        EXPECT_EQ(device.GetInterface(), 0);
    }
    // A null stream and a stream that is not open are refused as well.
    EXPECT_FALSE(device.AttachStream(nullptr, Device::ifSerial));
    CScriptedStream closed(L"CLOSED:", false);
    EXPECT_FALSE(device.AttachStream(&closed, Device::ifSerial));
    EXPECT_EQ(device.GetCommands(), nullptr);
}

TEST(WzDeviceTest, AttachStreamCreatesAnEngineInCrModeThatAsksTheAbortFlag)
{
    CTestDevice device;
    CScriptedStream stream;
    ASSERT_TRUE(device.AttachStream(&stream, Device::ifUsb));
    EXPECT_EQ(device.GetStream(), &stream);
    EXPECT_EQ(device.GetInterface(), Device::ifUsb);
    Device::CWzCommands* engine = device.GetCommands();
    ASSERT_NE(engine, nullptr);
    EXPECT_EQ(engine->GetStream(), &stream);
    EXPECT_FALSE(engine->IsCrLfMode());
    EXPECT_FALSE(engine->IsUtf8Mode());
    // The engine gets a function and a context that read the global flag set by SetAbortRequested.
    ASSERT_NE(engine->m_pfnAbort, nullptr);
    Device::SetAbortRequested(true);
    EXPECT_TRUE(engine->m_pfnAbort(engine->m_pAbortContext));
    // Cleared again so the global flag does not leak into later tests.
    Device::SetAbortRequested(false);
    EXPECT_FALSE(engine->m_pfnAbort(engine->m_pAbortContext));

    CScriptedStream second;
    // While a stream is held a second attach is refused, and the first stream and the same engine
    // stay.
    EXPECT_FALSE(device.AttachStream(&second, Device::ifSerial));
    EXPECT_EQ(device.GetStream(), &stream);
    EXPECT_EQ(device.GetCommands(), engine);

    // Detaching returns the stream without closing it and drops the engine, which makes a new
    // attach possible.
    EXPECT_EQ(device.DetachStream(), &stream);
    EXPECT_TRUE(stream.IsOpen());
    EXPECT_EQ(device.GetInterface(), 0);
    EXPECT_EQ(device.GetCommands(), nullptr);
    EXPECT_TRUE(device.AttachStream(&second, Device::ifSerial));
    // Detached before the device goes out of scope, because a device deletes the stream it holds
    // when destroyed, and second lives on the stack.
    device.DetachStream();
}

TEST(WzDeviceTest, DetachWithoutStreamReturnsNull)
{
    CTestDevice device;
    EXPECT_EQ(device.DetachStream(), nullptr);
    EXPECT_EQ(device.DetachStream(), nullptr);
}

TEST(WzDeviceTest, DestructionDeletesTheStreamButLeavesThePackageStream)
{
    bool destroyed = false;
    CScriptedStream package(L"PACKAGE:");
    {
        CTestDevice device;
        // Created with new because the device deletes it; CWatchedStream records that deletion in
        // destroyed.
        ASSERT_TRUE(device.AttachStream(new CWatchedStream(&destroyed), Device::ifSerial));
        // The package stream is only borrowed: it lives on the stack and must still be open after
        // the device is gone.
        ASSERT_TRUE(device.AttachPackageStream(&package));
    }
    EXPECT_TRUE(destroyed);
    EXPECT_TRUE(package.IsOpen());
}

TEST(WzDeviceTest, PackageStreamAndCallbackAreTakenOnce)
{
    CTestDevice device;
    CScriptedStream package, other, closed(L"CLOSED:", false);
    // Null and closed streams are refused, and a held package stream blocks another until it is
    // detached.
    EXPECT_FALSE(device.AttachPackageStream(nullptr));
    EXPECT_FALSE(device.AttachPackageStream(&closed));
    EXPECT_TRUE(device.AttachPackageStream(&package));
    EXPECT_FALSE(device.AttachPackageStream(&other));
    EXPECT_EQ(device.DetachPackageStream(), &package);
    EXPECT_EQ(device.DetachPackageStream(), nullptr);
    // The device still holds other when the test ends; the destruction test shows it does not
    // delete a package stream.
    EXPECT_TRUE(device.AttachPackageStream(&other));

    SNullCallback callback, second;
    // The callback follows the same take-once rule: null is refused, a second one is refused while
    // one is held, and detaching returns it and then null.
    EXPECT_FALSE(device.SetCallback(nullptr));
    EXPECT_TRUE(device.SetCallback(&callback));
    EXPECT_FALSE(device.SetCallback(&second));
    EXPECT_EQ(device.DetachCallback(), &callback);
    EXPECT_EQ(device.DetachCallback(), nullptr);
}

TEST(WzDeviceTest, WithoutEngineEveryForwardingFailsAndNothingCrashes)
{
    CTestDevice device;
    uint8_t buffer[16] = {};
    unsigned size = sizeof buffer, received = 0;
    uint16_t status = 0;
    char answer[32] = "unchanged";
    std::wstring listing;
    SDeviceInfo info;
    CScriptedStream target;

    EXPECT_EQ(device.GetStreamName(), L"");
    // With no engine nothing is sent, the return is 0 and the answer buffer is not written.
    EXPECT_EQ(device.SendCommand("ID", answer, sizeof answer, 100), 0);
    EXPECT_STREQ(answer, "unchanged");
    // A refusal, never the instrument's "done" (0).
    EXPECT_EQ(device.ExchangeBinary(0xF1, 0, buffer, sizeof buffer, 100), 252);
    EXPECT_EQ(device.ReadBinaryData(0xC8, buffer, 1, &received, sizeof buffer, 100, 0), Device::ecNotReady);
    EXPECT_EQ(device.GetSignature(), 0u);
    EXPECT_FALSE(device.GetShortId(info));
    EXPECT_FALSE(device.SetLineMode(true));
    EXPECT_FALSE(device.SetModeTimer(true, 1000));
    EXPECT_FALSE(device.SendModeD0());
    EXPECT_FALSE(device.RequestSsBlock(buffer, &size, &status));
    EXPECT_FALSE(device.ListDirectory(0, listing));
    EXPECT_FALSE(device.LoadFile(&target, L"a"));
    EXPECT_FALSE(device.RequestFile(L"a", &target));
    EXPECT_FALSE(device.SaveFile(L"a", &target));
    EXPECT_FALSE(device.SaveEmptyFile(L"a"));
    EXPECT_FALSE(device.MoveFile(L"a", L"b"));
    EXPECT_FALSE(device.DeleteFile(L"a"));
    // With no instrument texts the info query falls back to the model name given to the
    // constructor.
    EXPECT_EQ(device.GetInfoQuery(), L"device_name=Test model");
}

// The base class on a simulated instrument.
class WzDeviceOnInstrumentTest : public testing::Test
{
protected:
    // Members are built in declaration order: the virtual clock, the answer model, the instrument
    // made from it, then the stream and the device.
    WzDeviceOnInstrumentTest() : m_Instrument(m_Model.Model())
    {
        // Connects the scripted stream to the simulated instrument before the device attaches to
        // it.
        wzsim::AttachInstrument(m_Stream, m_Instrument);
        EXPECT_TRUE(m_Device.AttachStream(&m_Stream, Device::ifSerial));
    }
    // Detaching here keeps the device's destructor from deleting m_Stream, a member; m_Stream is
    // declared before m_Device, so it is destroyed after the device.
    ~WzDeviceOnInstrumentTest() override { m_Device.DetachStream(); }

    CScopedVirtualClock m_Clock;
    // Name, version and serial number; they hold &, = and + so that the query encoding is
    // exercised.
    wztest::CRawAnswerModel m_Model{"Name & more", "1.2=3", "SN+4"};
    wzsim::CInstrument m_Instrument;
    CScriptedStream m_Stream{L"SIM:"};
    CTestDevice m_Device;
};

TEST_F(WzDeviceOnInstrumentTest, SendCommandForwardsWithTheDefaultTimeout)
{
    char answer[64] = {};
    // A negative timeout is replaced by the default 1000 ms, which the stream's read timeout shows
    // afterwards.
    const int length = m_Device.SendCommand("ID", answer, sizeof answer, -5);
    EXPECT_EQ(std::string(answer), "Name & more;1.2=3;SN+4");
    // The answer joins the three texts with semicolons: 11 + 1 + 5 + 1 + 4 = 22, and the return is
    // that length.
    EXPECT_EQ(length, 22);
    EXPECT_EQ(m_Stream.ReadTimeout(), 1000);
    EXPECT_EQ(m_Device.GetStreamName(), L"SIM:");

    m_Instrument.ClearReceived();
    // A null command returns 0 and nothing reaches the instrument.
    EXPECT_EQ(m_Device.SendCommand(nullptr, answer, sizeof answer, 100), 0);
    EXPECT_EQ(m_Instrument.Received(), "");
}

TEST_F(WzDeviceOnInstrumentTest, BadPointersAreRefusedBeforeAnythingIsSent)
{
    uint8_t buffer[8] = {};
    unsigned size = sizeof buffer;
    uint16_t status = 0;
    m_Instrument.ClearReceived();
    // A null buffer and a zero or negative size give 254 before sending, unlike the 252 seen when
    // there is no engine.
    EXPECT_EQ(m_Device.ExchangeBinary(0xF1, 0, nullptr, 8, 100), 254);
    EXPECT_EQ(m_Device.ExchangeBinary(0xF1, 0, buffer, 0, 100), 254);
    EXPECT_EQ(m_Device.ExchangeBinary(0xF1, 0, buffer, -3, 100), 254);
    // A null count, a null buffer and a zero capacity all give ecNotReady.
    EXPECT_EQ(m_Device.ReadBinaryData(0xC8, buffer, 1, nullptr, 8, 100, 0), Device::ecNotReady);
    EXPECT_EQ(m_Device.ReadBinaryData(0xC8, nullptr, 1, &size, 8, 100, 0), Device::ecNotReady);
    EXPECT_EQ(m_Device.ReadBinaryData(0xC8, buffer, 1, &size, 0, 100, 0), Device::ecNotReady);
    EXPECT_FALSE(m_Device.RequestSsBlock(nullptr, &size, &status));
    EXPECT_FALSE(m_Device.RequestSsBlock(buffer, nullptr, &status));
    EXPECT_FALSE(m_Device.RequestSsBlock(buffer, &size, nullptr));
    // A negative timer value is refused too; the last check proves none of these calls wrote
    // anything.
    EXPECT_FALSE(m_Device.SetModeTimer(true, -1));
    EXPECT_EQ(m_Instrument.Received(), "");
}

TEST_F(WzDeviceOnInstrumentTest, InfoQueryEncodesTheInstrumentsTexts)
{
    // Values come from the three answer fields: & becomes %26, = becomes %3D and + becomes %2B,
    // while the space stays.
    EXPECT_EQ(m_Device.GetInfoQuery(), L"device_name=Name %26 more&app_version=1.2%3D3&serial_number=SN%2B4");
}

TEST_F(WzDeviceOnInstrumentTest, InfoQueryOfAnUnansweredShortIdNamesTheModel)
{
    wzsim::SFaults faults;
    // A silent instrument leaves the short id unanswered, so the query falls back to the model
    // name, as in the engineless case.
    faults.bSilent = true;
    m_Instrument.SetFaults(faults);
    EXPECT_EQ(m_Device.GetInfoQuery(), L"device_name=Test model");
}

TEST(WzDeviceBinaryTest, SignatureAndBinaryExchangeGoThroughTheEngine)
{
    // The Durovan 3 keeps the base operations.
    wztest::CDriverOnSimulator line(0);
    CWzDevice& device = line.Device();
    EXPECT_EQ(device.GetSignature(), 0x03010204u);

    uint8_t data[8] = {};
    // Four bytes come back as the signature low byte first: 0x03010204 gives data[0] 0x04 and
    // data[3] 0x03; the timeout -1 again becomes 1000 ms.
    EXPECT_EQ(device.ExchangeBinary(0xF1, 0, data, sizeof data, -1), 4);
    EXPECT_EQ(data[0], 0x04);
    EXPECT_EQ(data[3], 0x03);
    EXPECT_EQ(line.Stream().ReadTimeout(), 1000);

    wzsim::SFaults faults;
    faults.bSilent = true;
    line.Instrument().SetFaults(faults);
    // Silence gives the engine's kNoSignature and a nonzero result from the exchange.
    EXPECT_EQ(device.GetSignature(), Device::CWzCommands::kNoSignature);
    EXPECT_NE(device.ExchangeBinary(0xF1, 0, data, sizeof data, 100), 0);
}

TEST(WzDeviceInfoQueryTest, ValuesArePercentEncodedWhereTheyWouldChangeTheQuery)
{
    struct SCase
    {
        std::wstring value;
        const wchar_t* szEncoded;
    };
    // Unreserved characters, slash and space stay; characters that would change the query, control
    // characters and DEL are percent-encoded; other characters become their UTF-8 bytes in
    // upper-case hex.
    const SCase kCases[] = {
        {L"Durovan 3", L"Durovan 3"},
        {L"1.4.2/0-a_b.c~d", L"1.4.2/0-a_b.c~d"},
        {L"", L""},
        {L"a%b&c=d+e#f", L"a%25b%26c%3Dd%2Be%23f"},
        {L"\x01\t\x1F\x7F", L"%01%09%1F%7F"},
        {L"\u00E9\u20AC", L"%C3%A9%E2%82%AC"},
        {L"\U0001F600", L"%F0%9F%98%80"},
        {std::wstring(1, static_cast<wchar_t>(0xD800)), L"%EF%BF%BD"},
    };
    for (const SCase& c : kCases)
        EXPECT_EQ(Device::InfoQueryValue(c.value), c.szEncoded);

    std::wstring query;
    // Index 0 is device_name and 7 is module_serial; & goes between pairs but not before the
    // first.
    Device::AppendInfoPair(query, 0, L"a&b");
    Device::AppendInfoPair(query, 7, L"x");
    EXPECT_EQ(query, L"device_name=a%26b&module_serial=x");
}

TEST(WzDeviceInfoQueryTest, KeyNames)
{
    // Indices 9 and 10 give the two separators, so one table serves keys and delimiters.
    const wchar_t* const kKeys[] = {
        L"device_name",        L"app_version",   L"serial_number", L"signature", L"hw_rev", L"module_name",
        L"module_app_version", L"module_serial", L"module_hw_rev", L"=",         L"&"};
    for (int i = 0; i < static_cast<int>(std::size(kKeys)); ++i)
        EXPECT_STREQ(Device::InfoKeyName(i), kKeys[i]);
    // Indices outside 0 to 10, on either side, give unknown_key.
    EXPECT_STREQ(Device::InfoKeyName(-1), L"unknown_key");
    EXPECT_STREQ(Device::InfoKeyName(11), L"unknown_key");
}

TEST(WzDeviceTest, BaseRemoteLoginRecordsThatThereIsNone)
{
    for (bool exempt : {false, true})
    {
        CTestDevice device;
        device.m_bExempt = exempt;
        // The base login overwrites the caller's record with a fixed message as user and an empty
        // password, and stores the same values in the device.
        SRemoteLoginInfo login{L"user", L"secret", 3, 0x1234};
        device.LoginRecord().nCode = 0x99;
        EXPECT_TRUE(device.RemoteLogin(login));
        // 0x06 is set in both cases; the 0x10 bit only for a device that is not exempt.
        const uint16_t flags = exempt ? 0x06 : 0x16;
        EXPECT_EQ(login.strUser, L"No remote login implemented.");
        EXPECT_EQ(login.strPassword, L"");
        EXPECT_EQ(login.nFlags, flags);
        EXPECT_EQ(login.nCode, 0x99u); // the stored code, which the base login leaves alone
        EXPECT_EQ(device.GetLoginInfo().nFlags, flags);
        EXPECT_EQ(device.GetLoginInfo().strUser, login.strUser);

        // The device's own record, which aliases the stored one, must give the same result.
        EXPECT_TRUE(device.RemoteLogin(device.LoginRecord()));
        EXPECT_EQ(device.GetLoginInfo().nFlags, flags);

        // SetLoginFlag only adds or removes the 0x10 bit on top of 0x06.
        device.SetLoginFlag(false);
        EXPECT_EQ(device.GetLoginInfo().nFlags, 0x06);
        device.SetLoginFlag(true);
        EXPECT_EQ(device.GetLoginInfo().nFlags, 0x16);

        // Logout clears flags, user and password but keeps the code.
        EXPECT_TRUE(device.RemoteLogout());
        EXPECT_EQ(device.GetLoginInfo().nFlags, 0);
        EXPECT_EQ(device.GetLoginInfo().strUser, L"");
        EXPECT_EQ(device.GetLoginInfo().strPassword, L"");
        EXPECT_EQ(device.GetLoginInfo().nCode, 0x99u);
    }
}

TEST(WzDeviceTest, ErrorTexts)
{
    using Device::GetString;
    // Most texts end with the retry appendix, so it is read once from the string table.
    const std::wstring appendix = GetString(Device::idsRetryAppendix);
    CTestDevice device;
    // Codes without a text of their own, 0 and negatives included, get a generic sentence that
    // names the code.
    EXPECT_EQ(device.GetErrorText(0), L"An error (0) occurred during the device Update." + appendix);
    EXPECT_EQ(device.GetErrorText(2), L"An error (2) occurred during the device Update." + appendix);
    EXPECT_EQ(device.GetErrorText(42), L"An error (42) occurred during the device Update." + appendix);
    EXPECT_EQ(device.GetErrorText(-1), L"An error (-1) occurred during the device Update." + appendix);
    EXPECT_EQ(device.GetErrorText(3), GetString(Device::idsUploadError) + appendix);
    EXPECT_EQ(device.GetErrorText(6), GetString(Device::idsCommunicationError) + appendix);
    // Codes 8 and 16 get no retry appendix, and 9 has a fixed text.
    EXPECT_EQ(device.GetErrorText(8), GetString(Device::idsWrongDevice));
    EXPECT_EQ(device.GetErrorText(9), L"The process was aborted by the user.");
    EXPECT_EQ(device.GetErrorText(16), GetString(Device::idsBatteryLow));
}

TEST(WzDeviceTest, BaseConstantsAndStepsWithoutAStream)
{
    CTestDevice device;
    Device::CContents contents;
    Device::CPackageHeader header;
    Device::SUpdateBlock block;
    SDeviceInfo info;
    int wait = 0;
    EXPECT_EQ(device.GetTransferChunkSize(), 0x8000);
    EXPECT_EQ(device.GetChecksumType(), 2);
    EXPECT_FALSE(device.GetFeatureFlag());
    EXPECT_FALSE(device.IsLoginFlagExempt());
    EXPECT_EQ(device.CheckPackage(contents, header), Device::ecNotReady);
    device.SetUpdateOption(true);
    EXPECT_TRUE(device.GetUpdateOption());

    // Without a stream nothing can succeed that needs the instrument.
    EXPECT_FALSE(device.RestoreNormalMode());
    // The wait pointer may be null; both forms fail without a stream.
    EXPECT_FALSE(device.ReconnectAfterUpdate(info, 1, &wait));
    EXPECT_FALSE(device.ReconnectAfterUpdate(info, 1, nullptr));
    EXPECT_EQ(device.UpdateSkipBlock(block), Device::ecNotReady);
    EXPECT_EQ(device.UpdateInit(header), Device::ecNotReady);
    EXPECT_EQ(device.UpdateEnterMode(header, block), Device::ecNotReady);
    EXPECT_EQ(device.UpdateTransfer(block), Device::ecNotReady);
    EXPECT_EQ(device.UpdateWrite(block), Device::ecNotReady);
    EXPECT_EQ(device.UpdateLeaveMode(header, block), Device::ecNotReady);
}

} // namespace
