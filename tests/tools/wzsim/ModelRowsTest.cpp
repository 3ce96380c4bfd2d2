// The simulator keeps its own catalogue of the models, written apart from the library. What its rows
// say about each model's interfaces (wzsim --list, its notes) must be what the library's factory builds,
// or a user would be told to try a model on an interface the library refuses; and each row's product
// code must be the driver's, or the driver would refuse the simulated instrument.
#include "device/WzDevice.h"
#include "device/factory/DeviceFactory.h"
#include "tools/wzsim/Models.h"

#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>

namespace
{

// The simulator's port bits of a driver: its interface mask, with USB split by the transport the
// connect job uses for the model.
uint32_t PortsOf(const Device::CWzDevice& device)
{
    const int mask = device.GetInterfaceMask();
    const bool probe = Device::UsbTransportOf(static_cast<unsigned>(device.GetDeviceType())) ==
                       Device::EUsbTransport::HidProbe;
    uint32_t ports = 0;
    if (mask & Device::ifSerial) ports |= wzsim::portSerial;
    if (mask & Device::ifUsb) ports |= probe ? wzsim::portHidProbe : wzsim::portUsb;
    if (mask & Device::ifEthernet) ports |= wzsim::portEthernet;
    return ports;
}

TEST(SimulatorModelRows, InterfacesNamesAndProductCodesAgreeWithTheLibrarysFactory)
{
    // Past the factory's table and every row of the simulator's too: neither side may know a number the
    // other does not.
    std::set<unsigned> numbers;
    for (unsigned number = 0; number <= Device::kModelCount; ++number)
        numbers.insert(number);
    for (const wzsim::SModel& model : wzsim::Models())
        numbers.insert(model.nNumber);
    for (unsigned number : numbers)
    {
        SCOPED_TRACE(testing::Message() << "model " << number);
        std::unique_ptr<Device::CWzDevice> device(Device::CreateDevice(number));
        const wzsim::SModel* row = wzsim::FindModel(number);
        ASSERT_EQ(device != nullptr, row != nullptr);
        if (!row) continue;
        EXPECT_EQ(wzsim::PortNames(row->nPorts), wzsim::PortNames(PortsOf(*device)));
        const std::string name = row->szName;
        EXPECT_EQ(device->GetName(), std::wstring(name.begin(), name.end()));
        // So the simulator's codes are each model's own, as the factory's are.
        EXPECT_EQ(int{row->nProductCode}, int{device->GetProductCode()});
    }
}

TEST(SimulatorModelRows, PortNamesFollowTheBits)
{
    EXPECT_EQ(wzsim::PortNames(0), "none");
    EXPECT_EQ(wzsim::PortNames(wzsim::portHidProbe), "HID probe");
    EXPECT_EQ(wzsim::PortNames(wzsim::portEthernet | wzsim::portUsb | wzsim::portSerial),
              "serial, USB, Ethernet");
}

} // namespace
