#include "device/factory/DeviceFactory.h"

#include "device/common/NewDevice.h"
#include "device/instruments/Calvenor2Device.h"
#include "device/instruments/DedadaruDevice.h"
#include "device/instruments/Durovan3SeDevice.h"
#include "device/instruments/DurovanDIDDevice.h"
#include "device/instruments/FentaroDevice.h"
#include "device/instruments/KettrinDevice.h"
#include "device/instruments/LusoranDevice.h"
#include "device/instruments/NolvestDevice.h"
#include "device/instruments/OstreluxDevice.h"
#include "device/instruments/PelmaroDevice.h"
#include "device/instruments/SanveroLabDevice.h"
#include "device/instruments/TavenorDevice.h"
#include "device/instruments/TessimaDevice.h"
#include "device/instruments/TolvrikDevice.h"
#include "device/instruments/TolvrikLiveDevice.h"
#include "device/instruments/UCILiveDevice.h"
#include "device/instruments/UsMcDevice.h"
#include "device/instruments/ZediVezDevice.h"

#include <iterator>

namespace Device
{

namespace
{

// One row per model number: how its driver object is made (none: the number names no model) and how
// its instrument is reached on USB. A new model takes a number whose row is empty, or the next one past
// the table (with kModelCount raised to match).
//
// Every model's product code (the last value its class's constructor passes to CWzDevice, the top byte
// of the signature in its identification) is its own: identification accepts an instrument by that
// code, so two models sharing one would each take the other's instruments. The factory's tests check
// it over every row.
using MakeDevice = CWzDevice* (*)();

struct SModelRow
{
    MakeDevice pfnMake = nullptr;
    EUsbTransport eUsb = EUsbTransport::BulkDriver;
};

constexpr SModelRow kModels[] = {
    {&NewDevice<CDurovan3SeDevice>},                         // 0
    {&NewDevice<CTessimaDevice>},                            // 1
    {&NewDevice<CTolvrikDevice>},                            // 2
    {&NewDevice<COstreluxDevice>},                           // 3
    {&NewDevice<CFentaroDevice>},                            // 4
    {&NewDevice<CCalvenor2Device>, EUsbTransport::HidProbe}, // 5
    {&NewDevice<CSanveroLabDevice>},                         // 6
    {&NewDevice<CTavenorDevice>},                            // 7
    {&NewDevice<CLusoranDevice>},                            // 8
    {&NewDevice<CPelmaroDevice>},                            // 9
    {&NewDevice<CDedadaruDevice>, EUsbTransport::WinUsb},    // 10
    {},                                                      // 11
    {},                                                      // 12
    {&NewDevice<CZediVezDevice>},                            // 13
    {&NewDevice<CKettrinDevice>},                            // 14
    {},                                                      // 15
    {},                                                      // 16
    {&NewDevice<CDurovanDIDDevice>},                         // 17
    {&NewDevice<CUsMcDevice>},                               // 18
    {},                                                      // 19
    {&NewDevice<CTolvrikLiveDevice>},                        // 20
    {&NewDevice<CUCILiveDevice>},                            // 21
    {&NewDevice<CNolvestDevice>},                            // 22
};
static_assert(std::size(kModels) == kModelCount);

} // namespace

EUsbTransport UsbTransportOf(unsigned deviceType)
{
    return deviceType < kModelCount ? kModels[deviceType].eUsb : EUsbTransport::BulkDriver;
}

CWzDevice* CreateDevice(unsigned deviceType)
{
    if (deviceType >= kModelCount || kModels[deviceType].pfnMake == nullptr) return nullptr;
    return kModels[deviceType].pfnMake();
}

} // namespace Device
