#include "device/instruments/OstreluxDevice.h"

#include "device/common/NewDevice.h"
#include "device/coverdata/OstreluxDataFile.h"
#include "device/families/DriverTables.h"
#include "device/update/UpdateErrors.h"

#include <exception>

namespace Device
{

namespace
{

constexpr Identification::SIdentifyPolicy<SSignedIdentity> kIdentify{
    .fields = Identification::kFiveFields<SSignedIdentity>,
    .ePasses = Identification::EEmptyFieldPasses::One,
    .bLastMayBeMissing = false,
};

// Bootloader entered with 0xD2 and the data byte 0x01, five blind probes, both targets erased with
// 15000 ms, the bootloader's identification asked of target 2 without flushing first.
constexpr SRecord::STraits kTraits{COstreluxDevice::kCommand, true, 5, SRecord::ETargets::Both, 15000, false};

// A target selection that a host calls: a stream failure is a failed selection.
bool SelectBootTarget(SRecord::CSRecordLink link, uint8_t target)
{
    try
    {
        return link.SelectBootTarget(target);
    }
    catch (const std::exception&)
    {
        return false;
    }
}

// An update step on the family's code: unlike the family's own steps, the cover meter's end a stream
// failure themselves, with ecCommunication.
template <class TStep> int EndingStreamFailures(TStep&& step)
{
    try
    {
        return step();
    }
    catch (const std::exception&)
    {
        return ecCommunication;
    }
}

} // namespace

COstreluxDevice::COstreluxDevice() : CWzDevice(3, L"Ostrevanda", ifSerial, 6)
{
    Identification::ApplyPortValues(m_Settings, {19200, 0, 1500, 50});
}

COstreluxDevice::~COstreluxDevice() = default;

SRecord::CSRecordLink COstreluxDevice::Link()
{
    return SRecord::CSRecordLink(DriverParts(), kTraits, m_nMode, &m_nBootTarget, m_Identity.strSignature);
}

CWzDevice* COstreluxDevice::CreateInstance()
{
    return NewDevice<COstreluxDevice>();
}

bool COstreluxDevice::Identify(SDeviceInfo& info)
{
    return Identification::IdentifyWith(kIdentify, ReadyCommands(), m_Identity, info, m_nProductCode,
                                        [this](CWzCommands& engine, std::wstring& answer)
                                        {
                                            return Identification::QueryApplicationOrBootloader(
                                                engine, answer, m_nMode, &m_nBootTarget,
                                                [this](std::wstring& text)
                                                { return QueryBootloaderId(text); });
                                        });
}

const std::wstring& COstreluxDevice::GetInfoText()
{
    return Identification::FillInfoText(Identification::kFirmwareInfo, m_Identity, m_strInfoText);
}

const std::wstring& COstreluxDevice::GetSerialNumber()
{
    return m_Identity.strSerialNumber;
}

bool COstreluxDevice::GetVersionList(CContents& list)
{
    return Identification::BuildVersionList(*this, Identification::kSignedApplicationVersions, m_Identity,
                                            list);
}

bool COstreluxDevice::GetShortId(SDeviceInfo& info)
{
    return Link().GetShortId(info);
}

uint32_t COstreluxDevice::GetSignature()
{
    return Link().GetSignature();
}

void COstreluxDevice::GetIdentity(SIdentity& out)
{
    out = m_Identity;
}

bool COstreluxDevice::QueryBootloaderId(std::wstring& text)
{
    return ReadyCommands() != nullptr && Link().QueryBootloaderId(text);
}

bool COstreluxDevice::SelectBootTarget1()
{
    return SelectBootTarget(Link(), Identification::kBootTarget1);
}

bool COstreluxDevice::SelectBootTarget2()
{
    return SelectBootTarget(Link(), Identification::kBootTarget2);
}

int COstreluxDevice::FormatDataSet(const TDataSet& set, wchar_t* buffer, int capacity)
{
    try
    {
        return Cover::FormatDataSet(set, buffer, capacity);
    }
    catch (const std::bad_alloc&)
    {
        return 0;
    }
}

bool COstreluxDevice::ParseDataSet(TDataSet& set, std::wstring& text)
{
    try
    {
        return Cover::ParseDataSet(set, text);
    }
    catch (const std::bad_alloc&)
    {
        return false;
    }
}

// The firmware update, on the S-record family's steps: the bootloader has two targets, both erased at
// the start; each S-record block goes to the target its bank names.

int COstreluxDevice::UpdateInit(const CPackageHeader& header)
{
    return EndingStreamFailures([&] { return Link().UpdateInit(header); });
}

int COstreluxDevice::UpdateEnterMode(const CPackageHeader&, const SUpdateBlock& block)
{
    return EndingStreamFailures([&] { return Link().UpdateEnterMode(block); });
}

int COstreluxDevice::UpdateTransfer(const SUpdateBlock& block)
{
    return EndingStreamFailures([&] { return Link().UpdateTransfer(block); });
}

int COstreluxDevice::UpdateWrite(const SUpdateBlock&)
{
    return ecOk; // programming is part of the S-record transfer
}

int COstreluxDevice::UpdateLeaveMode(const CPackageHeader&, const SUpdateBlock&)
{
    return ecOk; // the bootloader is left once, when the update finishes
}

int COstreluxDevice::UpdateFinish()
{
    const int left = EndingStreamFailures([this] { return Link().LeaveBootloader(); });
    return left != ecOk ? left : CWzDevice::UpdateFinish();
}

} // namespace Device
