#include "device/instruments/NolvestDevice.h"

#include "device/common/NewDevice.h"
#include "device/families/DriverTables.h"
#include "device/update/UpdateErrors.h"
#include "util/Scan.h"

#include <exception>

namespace Device
{

namespace
{

constexpr int kReadTimeoutMs = 2000;
constexpr int kWriteTimeoutMs = 1000;
constexpr int kByteLimit = 50;
constexpr int kValuesNeeded = 4;
constexpr double kMinValue = -1.0;
constexpr double kMaxValue = 99999.0;

enum class ELine
{
    Waiting,    // for the line feed that starts a line
    Collecting, // the line's text, up to its carriage return
};

// What one finished line says about the instrument.
enum class ELineVerdict
{
    Counts,  // a number in range
    Ignored, // out of range, or text that starts with no number
    Fails,   // nothing at all: an empty line
};

ELineVerdict JudgeLine(const std::wstring& line)
{
    double value = 0;
    const int scanned = wz::Scan(line, L"%lf", value);
    if (scanned == wz::kScanEnd) return ELineVerdict::Fails;
    if (scanned != 1) return ELineVerdict::Ignored;
    return value >= kMinValue && value <= kMaxValue ? ELineVerdict::Counts : ELineVerdict::Ignored;
}

} // namespace

CNolvestDevice::CNolvestDevice() : CWzDevice(22, L"Nolvest", ifSerial, 0)
{
    Identification::ApplyPortValues(m_Settings, {9600, 0, 1500, 50});
}

CNolvestDevice::~CNolvestDevice() = default;

CWzDevice* CNolvestDevice::CreateInstance()
{
    return NewDevice<CNolvestDevice>();
}

// The instrument is recognised by its output alone: four lines of a number in range within 50 bytes,
// with no gap of more than two seconds. Nothing is stored and the caller's record is not written.
bool CNolvestDevice::Identify(SDeviceInfo&)
{
    try
    {
        if (ReadyCommands() == nullptr) return false;
        if (!m_pStream->SetTimeouts(kReadTimeoutMs, kWriteTimeoutMs)) return false;
        m_pStream->PurgeInput();
        ELine state = ELine::Waiting;
        std::wstring line;
        int values = 0;
        for (int bytes = 0; bytes < kByteLimit; ++bytes)
        {
            uint8_t byte = 0;
            if (m_pStream->Read(&byte, 1) != 1) return false;
            if (state == ELine::Waiting)
            {
                if (byte == '\n')
                {
                    state = ELine::Collecting;
                    line.clear();
                }
                continue;
            }
            if (byte != '\r')
            {
                line += static_cast<wchar_t>(byte);
                continue;
            }
            switch (JudgeLine(line))
            {
            case ELineVerdict::Fails:
                return false;
            case ELineVerdict::Counts:
                if (++values == kValuesNeeded) return true;
                break;
            case ELineVerdict::Ignored:
                break;
            }
            state = ELine::Waiting;
            line.clear();
        }
        return false;
    }
    catch (const std::exception&)
    {
        return false;
    }
}

const std::wstring& CNolvestDevice::GetInfoText()
{
    return Identification::FillInfoText(Identification::kFirmwareInfo, m_Identity, m_strInfoText);
}

const std::wstring& CNolvestDevice::GetSerialNumber()
{
    return m_Identity.strSerialNumber;
}

bool CNolvestDevice::GetVersionList(CContents&)
{
    return false; // no versions are known, and none are asked
}

bool CNolvestDevice::GetShortId(SDeviceInfo&)
{
    return false;
}

uint32_t CNolvestDevice::GetSignature()
{
    return 0;
}

int CNolvestDevice::UpdateInit(const CPackageHeader&)
{
    return ecNotReady; // the instrument takes no firmware
}

int CNolvestDevice::UpdateEnterMode(const CPackageHeader&, const SUpdateBlock&)
{
    return ecNotReady;
}

int CNolvestDevice::UpdateWrite(const SUpdateBlock&)
{
    return ecOk;
}

int CNolvestDevice::UpdateLeaveMode(const CPackageHeader&, const SUpdateBlock&)
{
    return ecOk;
}

void CNolvestDevice::GetIdentity(SIdentity& out)
{
    out = m_Identity;
}

} // namespace Device
