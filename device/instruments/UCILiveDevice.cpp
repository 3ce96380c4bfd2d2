/*
 * Drives a serial instrument with a module the same way the Tolvrik Live driver does. Each call
 * builds a temporary Live::CLiveLink over the device's mode, identity, module-info and OTM fields
 * and forwards to it. The traits differ in their last flag. No CoVe storage is handed to the link,
 * and the set of operations is smaller: identity writing, SeDa reading, OBE/OTM switches, module
 * bootloader exit, raw sends and module queries. Update steps run through the link in the order
 * Init, EnterMode, Transfer, LeaveMode, Finish, and the write step does nothing.
 */
#include "device/instruments/UCILiveDevice.h"

#include "device/DriverParts.h"
#include "device/common/NewDevice.h"
#include "device/families/DriverTables.h"
#include "device/update/UpdateErrors.h"

namespace Device
{

namespace
{

// The same traits as the Tolvrik Live driver except that the last flag is false.
constexpr Live::STraits kTraits{"BBoEx", Live::EModuleEntry::RetryOnce, false, false};

} // namespace

CUCILiveDevice::CUCILiveDevice() : CWzDevice(21, L"RUR Live Impact Device", ifSerial, 27)
{
    Identification::ApplyPortValues(m_Settings, {115200, 0, 1500, 1000});
}

CUCILiveDevice::~CUCILiveDevice() = default;

Live::CLiveLink CUCILiveDevice::Link()
{
    // The empty braces give the link no CoVe version or data storage.
    return Live::CLiveLink(DriverParts(), kTraits, m_nMode, m_Identity, m_bModuleInfoValid, m_bOtmOn, {});
}

CWzDevice* CUCILiveDevice::CreateInstance()
{
    return NewDevice<CUCILiveDevice>();
}

bool CUCILiveDevice::Identify(SDeviceInfo& info)
{
    // The identification result goes into m_nMode, m_Identity and m_bModuleInfoValid, which the
    // getters read afterwards.
    return Link().Identify(info);
}

const std::wstring& CUCILiveDevice::GetInfoText()
{
    // The text is kept in m_strInfoText so the returned reference outlives the call.
    return Identification::FillInfoText(Identification::kModuleInfo, m_Identity, m_strInfoText);
}

std::wstring CUCILiveDevice::GetInfoQuery()
{
    return Link().GetInfoQuery();
}

bool CUCILiveDevice::IsLoginFlagExempt()
{
    return true;
}

const std::wstring& CUCILiveDevice::GetSerialNumber()
{
    return m_Identity.strSerialNumber;
}

bool CUCILiveDevice::GetVersionList(CContents& list)
{
    return Identification::BuildVersionList(*this, Identification::kLiveVersions, m_Identity, list);
}

bool CUCILiveDevice::GetShortId(SDeviceInfo& info)
{
    return Link().GetShortId(info);
}

uint32_t CUCILiveDevice::GetSignature()
{
    return Link().GetSignature();
}

bool CUCILiveDevice::GetFeatureFlag()
{
    return true;
}

int CUCILiveDevice::UpdateInit(const CPackageHeader& header)
{
    return Link().UpdateInit(header);
}

int CUCILiveDevice::UpdateEnterMode(const CPackageHeader&, const SUpdateBlock&)
{
    // The header and block are ignored; the link enters the mode from the state it is given.
    return Link().UpdateEnterMode();
}

int CUCILiveDevice::UpdateTransfer(const SUpdateBlock& block)
{
    return Link().UpdateTransfer(block);
}

int CUCILiveDevice::UpdateWrite(const SUpdateBlock&)
{
    // Returns success without touching the instrument, so the update sequence can go on to
    // LeaveMode.
    return ecOk; // programming is part of the transfer
}

int CUCILiveDevice::UpdateLeaveMode(const CPackageHeader& header, const SUpdateBlock&)
{
    return Link().UpdateLeaveMode(header);
}

int CUCILiveDevice::UpdateFinish()
{
    return Link().UpdateFinish();
}

void CUCILiveDevice::GetIdentity(SIdentity& out)
{
    // There is no result to report; this is a plain copy of the last identity.
    out = m_Identity;
}

bool CUCILiveDevice::QueryStatusFlag()
{
    return Link().QueryStatusFlag();
}

bool CUCILiveDevice::WriteIdentity(const std::wstring& serial, const std::wstring& hwRev,
                                   const std::wstring& seDa)
{
    // All three strings go to the link unchanged.
    return Link().WriteIdentity(serial, hwRev, seDa);
}

bool CUCILiveDevice::ReadSeDa(std::wstring& out)
{
    return Link().ReadSeDa(out);
}

bool CUCILiveDevice::SetObe(bool on)
{
    return Link().SetObe(on);
}

bool CUCILiveDevice::SetOtm(bool on)
{
    return Link().SetOtm(on);
}

bool CUCILiveDevice::ExitModuleBootloader(bool textOnly, int waitMs)
{
    return Link().ExitModuleBootloader(textOnly, waitMs);
}

bool CUCILiveDevice::WriteModuleIdentity(const std::wstring& serial, const std::wstring& hwRev)
{
    return Link().WriteModuleIdentity(serial, hwRev);
}

bool CUCILiveDevice::Read64BitId(std::wstring& out)
{
    return Link().Read64BitId(out);
}

std::wstring CUCILiveDevice::SendRawText(const char* text, int length)
{
    return Link().SendRawText(text, length);
}

int CUCILiveDevice::SendRawBytes(const uint8_t* data, int length, uint8_t* answer)
{
    // The caller must supply an answer buffer large enough for the link's reply.
    return Link().SendRawBytes(data, length, answer);
}

bool CUCILiveDevice::QueryBootloaderId(std::wstring& text)
{
    return Link().QueryBootloaderId(text);
}

bool CUCILiveDevice::QueryModule(const char* command, std::wstring& value, int attempts)
{
    // The attempt count is forwarded unchanged.
    return Link().QueryModule(command, value, attempts);
}

} // namespace Device
