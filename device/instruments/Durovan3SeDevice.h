// The driver of the "Durovan 3", the one model on serial port, USB and Ethernet: an eight-field identity
// with the operating-system version, localization and time-zone id, a remote login behind a firmware
// version gate, update checks of hardware revision and OS version, and the probe-parameter block.
#pragma once

#include "device/WzDevice.h"
#include "device/families/IdentityRecords.h"

#include <cstdint>
#include <string>

namespace Device
{

// The probe's parameter block as values; the instrument keeps them as ten 16-bit words.
struct SProbeParameters
{
    float value0 = 0;
    float value1 = 0;
    float value2 = 0;
    uint32_t value3 = 0;
    uint32_t value4 = 0;
    uint32_t value5 = 0;
    uint32_t value6 = 0;
    uint32_t value7 = 0;
    uint32_t value8 = 0;
    float value9 = 0;
};

namespace ProbeBlock
{
inline constexpr size_t kBytes = 20;
// The block's values from its ten little-endian words.
SProbeParameters Decode(const uint8_t (&block)[kBytes]);
// The ten words from the values; false, with block unspecified, when a value does not give a word the
// probe accepts.
bool Encode(const SProbeParameters& values, uint8_t (&block)[kBytes]);
} // namespace ProbeBlock

class CDurovan3SeDevice : public CWzDevice
{
public:
    struct SIdentity : SOsIdentity
    {
    };

    CDurovan3SeDevice();
    ~CDurovan3SeDevice() override;

    CWzDevice* CreateInstance() override;
    bool RemoteLogin(SRemoteLoginInfo& login) override;
    bool RemoteLogout() override;
    bool Identify(SDeviceInfo& info) override;
    const std::wstring& GetInfoText() override;
    const std::wstring& GetSerialNumber() override;
    bool GetVersionList(CContents& list) override;
    int UpdateCheck(const CPackageHeader& package) override;
    int UpdateWrite(const SUpdateBlock& block) override;

    // Operations of the class, after those of the base.
    virtual bool GetIdentity(SIdentity& out);
    virtual bool ReadProbeParameters(SProbeParameters& out);
    virtual bool WriteProbeParameters(const SProbeParameters& in);

private:
    // The probe is put into its parameter mode (0xF4, 0xF0, then 0x09 once it reports ready) around
    // exchange, which reads or writes the block; every register set is cleared again afterwards, in
    // reverse order.
    template <class TExchange> bool WithProbeRegisters(bool strictF0, TExchange&& exchange);
    bool SetProbeRegister(uint8_t reg, bool on, bool allZero, bool firstZero);
    bool WaitProbeReady();

protected:
    SIdentity m_Identity;
    std::wstring m_strInfoText;
};

} // namespace Device
