/*
 * Drives a serial instrument with a module. Almost every operation builds a fresh Live::CLiveLink
 * through Link() and calls the same-named method on it. The device itself keeps the state that
 * must outlast a call: the answering mode, the identity, the module-info flag, the OTM flag and
 * the CoVe version and data. These are handed to each new link. Each link is a temporary that ends
 * with its statement, so anything else it holds is gone by the next call. The update steps run
 * Init, EnterMode, Transfer, LeaveMode, Finish in turn, and the write step does nothing.
 */
#include "device/instruments/TolvrikLiveDevice.h"

#include "device/DriverParts.h"
#include "device/common/NewDevice.h"
#include "device/families/DriverTables.h"
#include "device/update/UpdateErrors.h"

namespace Device
{

namespace
{

// These traits differ from the UCI Live driver's only in the last flag.
constexpr Live::STraits kTraits{"BBoEx", Live::EModuleEntry::RetryOnce, false, true};

} // namespace

CTolvrikLiveDevice::CTolvrikLiveDevice() : CWzDevice(20, L"Tolvrik Live", ifSerial, 26)
{
    // Same port values as the UCI Live driver: 115200, with a flow value of 0.
    Identification::ApplyPortValues(m_Settings, {115200, 0, 1500, 1000});
}

CTolvrikLiveDevice::~CTolvrikLiveDevice() = default;

Live::CLiveLink CTolvrikLiveDevice::Link()
{
    // Unlike the UCI Live driver, this driver hands over storage for the CoVe version and data,
    // which ReadCoVe relies on.
    return Live::CLiveLink(DriverParts(), kTraits, m_nMode, m_Identity, m_bModuleInfoValid, m_bOtmOn,
                           {&m_CoVeVersion, &m_CoVeData});
}

CWzDevice* CTolvrikLiveDevice::CreateInstance()
{
    return NewDevice<CTolvrikLiveDevice>();
}

bool CTolvrikLiveDevice::Identify(SDeviceInfo& info)
{
    // The link records the answering mode and identity in this device's fields, so later links and
    // the getters see the result.
    return Link().Identify(info);
}

const std::wstring& CTolvrikLiveDevice::GetInfoText()
{
    // Builds the text from the module-info table and the last stored identity, and keeps it in
    // m_strInfoText so the returned reference stays valid.
    return Identification::FillInfoText(Identification::kModuleInfo, m_Identity, m_strInfoText);
}

std::wstring CTolvrikLiveDevice::GetInfoQuery()
{
    return Link().GetInfoQuery();
}

bool CTolvrikLiveDevice::IsLoginFlagExempt()
{
    // A constant answer; nothing is asked of the instrument.
    return true;
}

const std::wstring& CTolvrikLiveDevice::GetSerialNumber()
{
    return m_Identity.strSerialNumber;
}

bool CTolvrikLiveDevice::GetVersionList(CContents& list)
{
    return Identification::BuildVersionList(*this, Identification::kLiveVersions, m_Identity, list);
}

bool CTolvrikLiveDevice::GetShortId(SDeviceInfo& info)
{
    return Link().GetShortId(info);
}

uint32_t CTolvrikLiveDevice::GetSignature()
{
    return Link().GetSignature();
}

bool CTolvrikLiveDevice::GetFeatureFlag()
{
    // A constant answer, with no query to the instrument.
    return true;
}

int CTolvrikLiveDevice::UpdateInit(const CPackageHeader& header)
{
    return Link().UpdateInit(header);
}

int CTolvrikLiveDevice::UpdateEnterMode(const CPackageHeader&, const SUpdateBlock&)
{
    // The package header and block are not used; entering the mode needs nothing from them.
    return Link().UpdateEnterMode();
}

int CTolvrikLiveDevice::UpdateTransfer(const SUpdateBlock& block)
{
    return Link().UpdateTransfer(block);
}

int CTolvrikLiveDevice::UpdateWrite(const SUpdateBlock&)
{
    return ecOk; // programming is part of the transfer
}

int CTolvrikLiveDevice::UpdateLeaveMode(const CPackageHeader& header, const SUpdateBlock&)
{
    // Only the header is passed on; the block is ignored.
    return Link().UpdateLeaveMode(header);
}

int CTolvrikLiveDevice::UpdateFinish()
{
    return Link().UpdateFinish();
}

void CTolvrikLiveDevice::GetIdentity(SIdentity& out)
{
    // A copy of the record from the latest identification; there is no result to report.
    out = m_Identity;
}

bool CTolvrikLiveDevice::QueryStatusFlag()
{
    return Link().QueryStatusFlag();
}

bool CTolvrikLiveDevice::ReadValueSet(SValueSet& out)
{
    return Link().ReadValueSet(out);
}

bool CTolvrikLiveDevice::ReadCoVe(SCoVeRecord& out, bool refresh)
{
    return Link().ReadCoVe(out, refresh);
}

bool CTolvrikLiveDevice::ReadValues21(SValueTriple& out)
{
    // ReadValues21 and ReadValues22 differ only in the selector byte given to the link, 0x21 or
    // 0x22.
    return Link().ReadValues(0x21, out);
}

bool CTolvrikLiveDevice::ReadValues22(SValueTriple& out)
{
    return Link().ReadValues(0x22, out);
}

bool CTolvrikLiveDevice::WriteCorA(const SValueTriple& in)
{
    return Link().WriteCorA(in);
}

bool CTolvrikLiveDevice::WriteIdentity(const std::wstring& serial, const std::wstring& hwRev,
                                       const std::wstring& seDa)
{
    return Link().WriteIdentity(serial, hwRev, seDa);
}

bool CTolvrikLiveDevice::ReadSeDa(std::wstring& out)
{
    return Link().ReadSeDa(out);
}

bool CTolvrikLiveDevice::SetObe(bool on)
{
    // SetObe and SetOtm each build their own link; the OTM state is kept in m_bOtmOn, which goes
    // to every link.
    return Link().SetObe(on);
}

bool CTolvrikLiveDevice::SetOtm(bool on)
{
    return Link().SetOtm(on);
}

bool CTolvrikLiveDevice::ExitModuleBootloader(bool textOnly, int waitMs)
{
    return Link().ExitModuleBootloader(textOnly, waitMs);
}

bool CTolvrikLiveDevice::WriteModuleIdentity(const std::wstring& serial, const std::wstring& hwRev)
{
    return Link().WriteModuleIdentity(serial, hwRev);
}

bool CTolvrikLiveDevice::Read64BitId(std::wstring& out)
{
    return Link().Read64BitId(out);
}

std::wstring CTolvrikLiveDevice::SendRawText(const char* text, int length)
{
    return Link().SendRawText(text, length);
}

int CTolvrikLiveDevice::SendRawBytes(const uint8_t* data, int length, uint8_t* answer)
{
    // The answer buffer is passed on as given; its size is the caller's to ensure.
    return Link().SendRawBytes(data, length, answer);
}

bool CTolvrikLiveDevice::QueryBootloaderId(std::wstring& text)
{
    return Link().QueryBootloaderId(text);
}

bool CTolvrikLiveDevice::QueryModule(const char* command, std::wstring& value, int attempts)
{
    // The number of attempts is passed on unchanged.
    return Link().QueryModule(command, value, attempts);
}

} // namespace Device
