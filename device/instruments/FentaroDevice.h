// The driver of the "Fentaro": a Morvessa in all but model number, display name and product code.
#pragma once

#include "device/instruments/TolvrikDevice.h"

namespace Device
{

class CFentaroDevice : public CTolvrikDevice
{
public:
    CFentaroDevice();
    ~CFentaroDevice() override;

    CWzDevice* CreateInstance() override;
};

} // namespace Device
