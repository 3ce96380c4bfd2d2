// The driver of the "Calvenor 3", reached over USB as a HID probe. Its identification has an order of
// its own, and an instrument that reports no name is given one, which the short identification then
// answers from its cache. The probe's data channel delivers 8-byte records through a second stream.
#pragma once

#include "device/WzDevice.h"
#include "device/families/IdentityRecords.h"
#include "streamio/hid/UsbHostProbeData.h"

#include <cstdint>
#include <string>

namespace Device
{

class CCalvenor2Device : public CWzDevice
{
public:
    struct SIdentity : SSignedIdentity
    {
    };

    CCalvenor2Device();
    ~CCalvenor2Device() override;

    CWzDevice* CreateInstance() override;
    bool Identify(SDeviceInfo& info) override;
    const std::wstring& GetInfoText() override;
    const std::wstring& GetSerialNumber() override;
    bool GetVersionList(CContents& list) override;
    bool GetShortId(SDeviceInfo& info) override;

    // Operations of the class, after those of the base.
    virtual bool GetIdentity(SIdentity& out);
    // One 8-byte record of the probe's data channel and the sequence number of its report. Stream
    // failures of the data channel reach the caller.
    virtual bool ReadProbeRecord(uint8_t* record, int* sequence, int timeoutMs);
    // The serial number "CVaa-bbb-cccc" packed into 8 bytes; numbers that cannot be read count as 0.
    virtual void PackSerialNumber(uint8_t* packed);

protected:
    SIdentity m_Identity;
    std::wstring m_strInfoText;
    // Declared last, so the data channel is closed first when the driver goes; it is independent of
    // the communication stream and never attached to the engine.
    StreamIO::CUsbHostProbeData m_ProbeData;
};

} // namespace Device
