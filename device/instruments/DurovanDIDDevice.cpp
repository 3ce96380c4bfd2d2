/*
 * Implements the Live Impact Device driver almost wholly by delegation. Each call builds a fresh
 * Live::CLiveLink from the family traits and this object's members, then runs the matching link
 * operation. The link is a temporary, so anything that must outlast a call is kept in the members
 * handed to it: the mode, the identity, the flags and the CoVe cache. Only the identity copy, info
 * text, serial number, version list and a few fixed answers are handled here without a link.
 */
#include "device/instruments/DurovanDIDDevice.h"

#include "device/DriverParts.h"
#include "device/common/NewDevice.h"
#include "device/families/DriverTables.h"
#include "device/update/UpdateErrors.h"

namespace Device
{

namespace
{

// Family traits shared by every link this driver builds, passed unchanged to each CLiveLink.
constexpr Live::STraits kTraits{"BBE", Live::EModuleEntry::ResetAndRetry, true, false};

} // namespace

CDurovanDIDDevice::CDurovanDIDDevice() : CWzDevice(17, L"Durovan Live Impact Device", ifSerial, 22)
{
    // Port values are applied at construction, so an instance made by CreateInstance gets the same
    // values.
    Identification::ApplyPortValues(m_Settings, {19200, 0, 1500, 1000});
}

CDurovanDIDDevice::~CDurovanDIDDevice() = default;

Live::CLiveLink CDurovanDIDDevice::Link()
{
    // The CoVe version and data go by address, so a CoVe read through the link can fill the cache
    // that m_CoVeVersion marks as read or not read.
    return Live::CLiveLink(DriverParts(), kTraits, m_nMode, m_Identity, m_bModuleInfoValid, m_bOtmOn,
                           {&m_CoVeVersion, &m_CoVeData});
}

CWzDevice* CDurovanDIDDevice::CreateInstance()
{
    return NewDevice<CDurovanDIDDevice>();
}

bool CDurovanDIDDevice::Identify(SDeviceInfo& info)
{
    return Link().Identify(info);
}

const std::wstring& CDurovanDIDDevice::GetInfoText()
{
    // The text is rebuilt in m_strInfoText from the stored identity with the module-info layout,
    // so it shows what the latest identification left there.
    return Identification::FillInfoText(Identification::kModuleInfo, m_Identity, m_strInfoText);
}

std::wstring CDurovanDIDDevice::GetInfoQuery()
{
    return Link().GetInfoQuery();
}

bool CDurovanDIDDevice::IsLoginFlagExempt()
{
    // A fixed answer with no exchange: this driver is exempt from the login flag, and
    // GetFeatureFlag likewise always reports true.
    return true;
}

const std::wstring& CDurovanDIDDevice::GetSerialNumber()
{
    return m_Identity.strSerialNumber;
}

bool CDurovanDIDDevice::GetVersionList(CContents& list)
{
    return Identification::BuildVersionList(*this, Identification::kLiveVersions, m_Identity, list);
}

bool CDurovanDIDDevice::GetShortId(SDeviceInfo& info)
{
    return Link().GetShortId(info);
}

uint32_t CDurovanDIDDevice::GetSignature()
{
    return Link().GetSignature();
}

bool CDurovanDIDDevice::GetFeatureFlag()
{
    return true;
}

int CDurovanDIDDevice::UpdateInit(const CPackageHeader& header)
{
    return Link().UpdateInit(header);
}

int CDurovanDIDDevice::UpdateEnterMode(const CPackageHeader&, const SUpdateBlock&)
{
    // Header and block are not used; the link enters the update mode from its own state.
    return Link().UpdateEnterMode();
}

int CDurovanDIDDevice::UpdateTransfer(const SUpdateBlock& block)
{
    return Link().UpdateTransfer(block);
}

int CDurovanDIDDevice::UpdateWrite(const SUpdateBlock&)
{
    return ecOk; // programming is part of the transfer
}

int CDurovanDIDDevice::UpdateLeaveMode(const CPackageHeader& header, const SUpdateBlock&)
{
    return Link().UpdateLeaveMode(header);
}

int CDurovanDIDDevice::UpdateFinish()
{
    return Link().UpdateFinish();
}

void CDurovanDIDDevice::GetIdentity(SIdentity& out)
{
    // A copy of the identity as the latest identification left it; the instrument is not asked.
    out = m_Identity;
}

bool CDurovanDIDDevice::QueryStatusFlag()
{
    return Link().QueryStatusFlag();
}

bool CDurovanDIDDevice::ReadValueSet(SValueSet& out)
{
    return Link().ReadValueSet(out);
}

bool CDurovanDIDDevice::ReadCoVe(SCoVeRecord& out, bool refresh)
{
    return Link().ReadCoVe(out, refresh);
}

bool CDurovanDIDDevice::ReadValues21(SValueTriple& out)
{
    // The two reads differ only in the code, 0x21 or 0x22, given to the link's ReadValues.
    return Link().ReadValues(0x21, out);
}

bool CDurovanDIDDevice::ReadValues22(SValueTriple& out)
{
    return Link().ReadValues(0x22, out);
}

bool CDurovanDIDDevice::WriteCorA(const SValueTriple& in)
{
    return Link().WriteCorA(in);
}

bool CDurovanDIDDevice::WriteIdentity(const std::wstring& serial, const std::wstring& hwRev,
                                      const std::wstring& seDa)
{
    return Link().WriteIdentity(serial, hwRev, seDa);
}

bool CDurovanDIDDevice::ReadSeDa(std::wstring& out)
{
    return Link().ReadSeDa(out);
}

bool CDurovanDIDDevice::SetObe(bool on)
{
    return Link().SetObe(on);
}

bool CDurovanDIDDevice::SetOtm(bool on)
{
    return Link().SetOtm(on);
}

bool CDurovanDIDDevice::ExitModuleBootloader(bool textOnly, int waitMs)
{
    return Link().ExitModuleBootloader(textOnly, waitMs);
}

bool CDurovanDIDDevice::WriteModuleIdentity(const std::wstring& serial, const std::wstring& hwRev)
{
    return Link().WriteModuleIdentity(serial, hwRev);
}

bool CDurovanDIDDevice::Read64BitId(std::wstring& out)
{
    return Link().Read64BitId(out);
}

std::wstring CDurovanDIDDevice::SendRawText(const char* text, int length)
{
    return Link().SendRawText(text, length);
}

int CDurovanDIDDevice::SendRawBytes(const uint8_t* data, int length, uint8_t* answer)
{
    return Link().SendRawBytes(data, length, answer);
}

bool CDurovanDIDDevice::QueryBootloaderId(std::wstring& text)
{
    return Link().QueryBootloaderId(text);
}

bool CDurovanDIDDevice::QueryModule(const char* command, std::wstring& value, int attempts)
{
    return Link().QueryModule(command, value, attempts);
}

} // namespace Device
