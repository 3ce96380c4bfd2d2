// The factory and the driver catalogue: which class each model number builds, with which constructor
// values, and the fixed answers the drivers give.
#include "device/factory/DeviceFactory.h"
#include "device/WzDevice.h"
#include "device/common/NewDevice.h"
#include "device/instruments/FentaroDevice.h"
#include "device/instruments/NolvestDevice.h"
#include "device/instruments/TessimaDevice.h"
#include "device/instruments/TolvrikDevice.h"
#include "device/update/UpdateErrors.h"
#include "device/update/UpdatePackage.h"
#include "tests/support/ScriptedStream.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <map>
#include <memory>
#include <stdexcept>
#include <typeinfo>

using Device::CWzDevice;

namespace
{

// One expected driver: model number, name, interface mask, product code and the serial port
// settings it must report.
struct SCatalogueRow
{
    unsigned nType;
    const wchar_t* szName;
    int nMask;
    uint8_t nProductCode;
    uint32_t nBaud;
    uint8_t nFlow;
    int32_t nReadMs;
    int32_t nWriteMs;
};

// Model numbers 11, 12, 15, 16 and 19 are missing on purpose; a later test expects them to give
// null.
const SCatalogueRow kCatalogue[] = {
    {0, L"Durovan 3", 7, 3, 9600, 0, 500, 10},
    {1, L"Durovan Tessima / Durovan Vintaro", 1, 4, 38400, 4, 1000, 50},
    {2, L"Morvessa", 1, 5, 38400, 4, 1000, 50},
    {3, L"Ostrevanda", 1, 6, 19200, 0, 1500, 50},
    {4, L"Fentaro", 1, 7, 38400, 4, 1000, 50},
    {5, L"Calvenor 3", 2, 8, 9600, 0, 500, 10},
    {6, L"Sanvero Lab", 1, 9, 115200, 0, 1500, 50},
    {7, L"Tavenor", 1, 10, 19200, 0, 1500, 50},
    {8, L"Lusoran", 1, 11, 19200, 0, 1500, 1000},
    {9, L"PM-2", 1, 12, 19200, 0, 1500, 50},
    {10, L"Dedadaru", 6, 13, 19200, 0, 500, 10},
    {13, L"ZediVez", 1, 16, 115200, 0, 1500, 50},
    {14, L"Kettrin", 1, 17, 38400, 4, 1000, 50},
    {17, L"Durovan Live Impact Device", 1, 22, 19200, 0, 1500, 1000},
    {18, L"Sanvero MC", 1, 23, 115200, 0, 500, 50},
    {20, L"Tolvrik Live", 1, 26, 115200, 0, 1500, 1000},
    {21, L"RUR Live Impact Device", 1, 27, 115200, 0, 1500, 1000},
    {22, L"Nolvest", 1, 0, 9600, 0, 1500, 50},
};

TEST(DeviceFactoryTest, EachModelNumberBuildsItsDriverWithTheCatalogueValues)
{
    for (const SCatalogueRow& row : kCatalogue)
    {
        SCOPED_TRACE(testing::Message() << "model " << row.nType);
        std::unique_ptr<CWzDevice> device(Device::CreateDevice(row.nType));
        ASSERT_NE(device, nullptr);
        EXPECT_EQ(device->GetDeviceType(), static_cast<int>(row.nType));
        EXPECT_EQ(device->GetName(), row.szName);
        EXPECT_EQ(device->GetInterfaceMask(), row.nMask);
        EXPECT_EQ(device->GetProductCode(), row.nProductCode);

        // The whole settings struct is compared, so every field not set here must equal its
        // default value.
        StreamIO::SRs232Settings expected;
        expected.nBaudRate = row.nBaud;
        expected.nFlow = row.nFlow;
        expected.nReadTimeout = row.nReadMs;
        expected.nWriteTimeout = row.nWriteMs;
        EXPECT_EQ(*device->GetPortSettings(), expected);

        // A new object of the same class, built the same way.
        std::unique_ptr<CWzDevice> copy(device->CreateInstance());
        ASSERT_NE(copy, nullptr);
        CWzDevice& made = *copy;
        CWzDevice& original = *device;
        // typeid on references gives the dynamic type, so this checks the exact class and not just
        // the common base.
        EXPECT_EQ(typeid(made), typeid(original));
        EXPECT_EQ(copy->GetDeviceType(), device->GetDeviceType());
        EXPECT_EQ(*copy->GetPortSettings(), expected);
        // A fresh instance has no serial number yet, even though the one it was made from is the
        // same model.
        EXPECT_EQ(copy->GetSerialNumber(), L"");
    }
}

bool InCatalogue(unsigned type)
{
    return std::any_of(std::begin(kCatalogue), std::end(kCatalogue),
                       [type](const SCatalogueRow& row) { return row.nType == type; });
}

TEST(DeviceFactoryTest, NumbersWithoutAModelGiveNull)
{
    // Goes two numbers past kModelCount, so numbers just past the last model are covered too.
    for (unsigned type = 0; type < Device::kModelCount + 2; ++type)
    {
        if (InCatalogue(type)) continue;
        EXPECT_EQ(Device::CreateDevice(type), nullptr) << type;
    }
    for (unsigned type : {65535u, 0xFFFFFFFFu})
        EXPECT_EQ(Device::CreateDevice(type), nullptr) << type;
}

// Identification accepts an instrument by the product code in its signature, so two models that shared
// a code would each take the other's instruments for their own.
TEST(DeviceFactoryTest, EveryModelHasAProductCodeOfItsOwn)
{
    // Maps each product code to the first model seen with it. On a duplicate, emplace returns
    // false and an iterator to the earlier entry, so the message can name both models.
    std::map<uint8_t, unsigned> modelOfCode;
    for (unsigned type = 0; type < Device::kModelCount; ++type)
    {
        std::unique_ptr<CWzDevice> device(Device::CreateDevice(type));
        if (!device) continue;
        const auto [it, added] = modelOfCode.emplace(device->GetProductCode(), type);
        EXPECT_TRUE(added) << "models " << it->second << " and " << type << " share product code "
                           << int(device->GetProductCode());
    }
}

TEST(DeviceFactoryTest, FentaroIsAMorvessaWithItsOwnNumberNameAndCode)
{
    // The model 4 object converts to both CFentaroDevice and CTolvrikDevice, so its class derives
    // from CTolvrikDevice. The model 2 object is not a CFentaroDevice.
    std::unique_ptr<CWzDevice> device(Device::CreateDevice(4));
    EXPECT_NE(dynamic_cast<Device::CFentaroDevice*>(device.get()), nullptr);
    EXPECT_NE(dynamic_cast<Device::CTolvrikDevice*>(device.get()), nullptr);
    std::unique_ptr<CWzDevice> morvessa(Device::CreateDevice(2));
    EXPECT_EQ(dynamic_cast<Device::CFentaroDevice*>(morvessa.get()), nullptr);
}

TEST(DeviceFactoryTest, TheCalvenorIsAProbeAndTheDedadaruOnWinUsbOnUsb)
{
    using Device::EUsbTransport;
    // Model 5 uses the HID probe, model 10 uses WinUSB, and each model in the list below uses the
    // bulk driver.
    EXPECT_EQ(Device::UsbTransportOf(5), EUsbTransport::HidProbe);
    EXPECT_EQ(Device::UsbTransportOf(10), EUsbTransport::WinUsb);
    for (unsigned type : {0u, 1u, 4u, 6u, 22u})
        EXPECT_EQ(Device::UsbTransportOf(type), EUsbTransport::BulkDriver) << type;
}

// These constructors throw so that NewDevice's handling can be seen: std::bad_alloc gives null,
// and any other exception passes on to the caller.
struct SOutOfMemory : Device::CNolvestDevice
{
    SOutOfMemory() { throw std::bad_alloc(); }
};
struct SBroken : Device::CNolvestDevice
{
    SBroken() { throw std::runtime_error("broken"); }
};

TEST(DeviceFactoryTest, OutOfMemoryGivesNullAndOtherFailuresPassOn)
{
    EXPECT_EQ(Device::NewDevice<SOutOfMemory>(), nullptr);
    EXPECT_THROW(Device::NewDevice<SBroken>(), std::runtime_error);
}

// Operations that the drivers answer with a fixed value.
TEST(DriverConstantsTest, TransferAndChecksumOfTheBinaryFamily)
{
    for (unsigned type : {0u, 1u, 2u, 3u, 4u, 5u, 14u, 18u, 22u})
    {
        std::unique_ptr<CWzDevice> device(Device::CreateDevice(type));
        // Models 1, 2, 4 and 14 have transfer chunk size 0 and checksum type 1; the other listed
        // models give 0x8000 and 2.
        const bool binaryFamily = type == 1 || type == 2 || type == 4 || type == 14;
        EXPECT_EQ(device->GetTransferChunkSize(), binaryFamily ? 0 : 0x8000) << type;
        EXPECT_EQ(device->GetChecksumType(), binaryFamily ? 1 : 2) << type;
    }
}

TEST(DriverConstantsTest, LoginExemptionAndFeatureFlag)
{
    for (const SCatalogueRow& row : kCatalogue)
    {
        std::unique_ptr<CWzDevice> device(Device::CreateDevice(row.nType));
        // Only the Live models 17, 20 and 21 are exempt from the login flag. These three and model
        // 10 report the feature flag.
        const bool live = row.nType == 17 || row.nType == 20 || row.nType == 21;
        EXPECT_EQ(device->IsLoginFlagExempt(), live) << row.nType;
        EXPECT_EQ(device->GetFeatureFlag(), live || row.nType == 10) << row.nType;
    }
}

TEST(DriverConstantsTest, FixedUpdateResults)
{
    Device::CPackageHeader header;
    Device::SUpdateBlock block;
    Device::SDeviceInfo info;
    // -7 is a sentinel: model 18 must leave the wait value untouched and must also accept a null
    // pointer.
    int wait = -7;

    // The S-record family and the cover meter program within the transfer and leave the bootloader at
    // the end; the Live family programs within the transfer too.
    for (unsigned type : {3u, 6u, 7u, 8u, 9u, 13u})
    {
        std::unique_ptr<CWzDevice> device(Device::CreateDevice(type));
        EXPECT_EQ(device->UpdateWrite(block), Device::ecOk) << type;
        EXPECT_EQ(device->UpdateLeaveMode(header, block), Device::ecOk) << type;
    }
    for (unsigned type : {17u, 20u, 21u})
    {
        std::unique_ptr<CWzDevice> device(Device::CreateDevice(type));
        EXPECT_EQ(device->UpdateWrite(block), Device::ecOk) << type;
    }

    std::unique_ptr<CWzDevice> usMc(Device::CreateDevice(18));
    EXPECT_TRUE(usMc->ReconnectAfterUpdate(info, 1, &wait));
    EXPECT_EQ(wait, -7);
    EXPECT_TRUE(usMc->ReconnectAfterUpdate(info, 1, nullptr));
}

TEST(DriverConstantsTest, NolvestAnswersEveryIdentityAndUpdateQueryWithItsFixedResult)
{
    std::unique_ptr<CWzDevice> device(Device::CreateDevice(22));
    // The scripted stream records what the driver writes. The check at the end shows that every
    // answer below came without sending anything.
    wztest::CScriptedStream* stream = new wztest::CScriptedStream();
    ASSERT_TRUE(device->AttachStream(stream, Device::ifSerial));
    Device::CPackageHeader header;
    Device::SUpdateBlock block;
    // The "kept" strings and the two contents entries show that a failed query leaves its output
    // arguments as they were.
    Device::SDeviceInfo info{L"kept", L"kept", L"kept"};
    Device::CContents contents;
    contents.m_Entries.resize(2);

    EXPECT_FALSE(device->GetShortId(info));
    EXPECT_EQ(device->GetSignature(), 0u);
    EXPECT_FALSE(device->GetVersionList(contents));
    EXPECT_EQ(contents.m_Entries.size(), 2u);
    EXPECT_EQ(device->UpdateInit(header), Device::ecNotReady);
    EXPECT_EQ(device->UpdateEnterMode(header, block), Device::ecNotReady);
    EXPECT_EQ(device->UpdateWrite(block), Device::ecOk);
    EXPECT_EQ(device->UpdateLeaveMode(header, block), Device::ecOk);
    EXPECT_EQ(info.strDeviceName, L"kept");
    EXPECT_EQ(stream->Written(), "");
}

} // namespace
