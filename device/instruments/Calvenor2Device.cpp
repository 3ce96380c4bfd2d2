/*
 * Drives the Calvenor 3 through the shared identification helpers, whose policy lists its five
 * identity fields in answer order and names an instrument whose first field is empty. The cached
 * m_Identity feeds the info text, serial number, version list and GetIdentity. It also lets
 * GetShortId answer from the cache for an instrument carrying the given name. ReadProbeRecord
 * opens a second stream under the communication stream's name on first use and reads fixed 8-byte
 * records from it.
 */
#include "device/instruments/Calvenor2Device.h"

#include "device/common/NewDevice.h"
#include "device/families/DriverTables.h"
#include "device/update/UpdateErrors.h"
#include "util/Scan.h"

#include <cstring>
#include <exception>

namespace Device
{

namespace
{

// An instrument that reports no name gets this one; it is also what the short identification knows it by.
constexpr const wchar_t* kUnnamedName = L"New Calvenor 3";

void NameUnnamedInstrument(std::wstring& text)
{
    // A leading ';' means the name field came back empty; e.g. ";1.02;..." becomes "New Calvenor
    // 3;1.02;...", so the later fields keep their positions.
    if (!text.empty() && text.front() == L';') text.insert(0, kUnnamedName);
}

constexpr Identification::SFieldSlot<SSignedIdentity> kFields[] = {
    {&SSignedIdentity::strDeviceName, false},   {&SSignedIdentity::strAppVersion, true},
    {&SSignedIdentity::strSerialNumber, false}, {&SSignedIdentity::strSignature, true},
    {&SSignedIdentity::strHwRev, false},
};
constexpr Identification::SIdentifyPolicy<SSignedIdentity> kIdentify{
    .fields = kFields,
    .ePasses = Identification::EEmptyFieldPasses::One,
    .pfnAdjustText = &NameUnnamedInstrument,
};

} // namespace

// The serial settings keep the base defaults.
CCalvenor2Device::CCalvenor2Device() : CWzDevice(5, L"Calvenor 3", ifUsb, 8) {}

CCalvenor2Device::~CCalvenor2Device() = default;

CWzDevice* CCalvenor2Device::CreateInstance()
{
    return NewDevice<CCalvenor2Device>();
}

bool CCalvenor2Device::Identify(SDeviceInfo& info)
{
    return Identification::IdentifyByQuery(kIdentify, ReadyCommands(), m_Identity, info, m_nProductCode);
}

const std::wstring& CCalvenor2Device::GetInfoText()
{
    return Identification::FillInfoText(Identification::kFirmwareInfo, m_Identity, m_strInfoText);
}

const std::wstring& CCalvenor2Device::GetSerialNumber()
{
    return m_Identity.strSerialNumber;
}

bool CCalvenor2Device::GetVersionList(CContents& list)
{
    return Identification::BuildVersionList(*this, Identification::kApplicationVersions, m_Identity, list);
}

bool CCalvenor2Device::GetShortId(SDeviceInfo& info)
{
    if (m_pCommands == nullptr) return false;
    // A cached identity with this name is copied out (its SDeviceInfo part only) instead of
    // queried; the address test avoids copying a record onto itself.
    if (m_Identity.strDeviceName == kUnnamedName)
    {
        if (&info != &m_Identity) info = static_cast<const SDeviceInfo&>(m_Identity);
        return true;
    }
    try
    {
        return m_pCommands->QueryShortId(info);
    }
    catch (const std::exception&)
    {
        return false;
    }
}

bool CCalvenor2Device::ReadProbeRecord(uint8_t* record, int* sequence, int timeoutMs)
{
    if (record == nullptr || sequence == nullptr || ReadyCommands() == nullptr) return false;
    // Waiting input is purged only on the first open, so records arriving between later calls are
    // kept.
    if (!m_ProbeData.IsOpen())
    {
        if (!m_ProbeData.Open(m_pStream->GetName(), StreamIO::ofRead)) return false;
        m_ProbeData.PurgeInput();
    }
    // The time-out is set again on every call, since each caller may pass its own wait.
    if (!m_ProbeData.SetTimeouts(timeoutMs, timeoutMs)) return false;
    if (m_ProbeData.Read(record, 8) != 8) return false;
    *sequence = static_cast<int>(m_ProbeData.GetReportSequence());
    return true;
}

void CCalvenor2Device::PackSerialNumber(uint8_t* packed)
{
    if (packed == nullptr) return;
    SDeviceInfo scratch;
    GetShortId(scratch);
    // The zero start values make any number Scan cannot read pack as 0, also when GetShortId fails
    // and the serial number stays empty.
    int a = 0, b = 0, c = 0;
    wz::Scan(scratch.strSerialNumber, L"CV%02d-%03d-%04d", a, b, c);
    std::memset(packed, 0, 8);
    packed[0] = 0x90;
    // E.g. "CV12-345-6789": byte 1 is 12, byte 4 the low 8 bits of 345 (0x59), byte 5 its top 2
    // bits (1) with the low 6 bits of 6789 shifted up two (0x14), giving 0x15, and byte 6 is 6789
    // >> 6 = 106; bytes 2 and 3 stay 0.
    packed[1] = static_cast<uint8_t>(a);
    packed[4] = static_cast<uint8_t>(b);
    packed[5] = static_cast<uint8_t>(((b >> 8) & 0x03) | ((c & 0x3F) << 2));
    packed[6] = static_cast<uint8_t>(c >> 6);
    packed[7] = 0x70;
}

bool CCalvenor2Device::GetIdentity(SIdentity& out)
{
    out = m_Identity;
    return true;
}

} // namespace Device
