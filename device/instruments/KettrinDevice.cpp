/*
 * Implements the Kettrin driver on the binary family's shared functions. Identification, the
 * normal-mode restore, binary exchanges and leaving the update mode all run on this object's
 * command engine, stream and update state. Firmware data goes in one CRC-16-checked piece. The
 * command engine is switched to CR-only lines each time a stream is attached.
 */
#include "device/instruments/KettrinDevice.h"

#include "device/common/NewDevice.h"
#include "device/families/BinaryFamily.h"
#include "device/families/DriverTables.h"
#include "device/update/UpdateErrors.h"

namespace Device
{

namespace
{

// Payloads from 47 bytes go raw.
constexpr BinaryFamily::SExchangeProfile kExchange{47, false};

} // namespace

CKettrinDevice::CKettrinDevice() : CWzDevice(14, L"Kettrin", ifSerial, 17)
{
    Identification::ApplyPortValues(m_Settings, {38400, StreamIO::rfCtsRts, 1000, 50});
}

CKettrinDevice::~CKettrinDevice() = default;

CWzDevice* CKettrinDevice::CreateInstance()
{
    return NewDevice<CKettrinDevice>();
}

bool CKettrinDevice::AttachStream(StreamIO::CIoStream* stream, int interfaceType)
{
    // A failed base attach returns here, before the line mode is set on m_pCommands.
    if (!CWzDevice::AttachStream(stream, interfaceType)) return false;
    // The family's instruments answer with CR alone; said once more after the base attach.
    m_pCommands->SetLineMode(false, false);
    return true;
}

int CKettrinDevice::GetTransferChunkSize()
{
    return 0; // firmware data goes in one piece
}

int CKettrinDevice::GetChecksumType()
{
    // UpdateLeaveMode hands this same value to the family, so leaving the update mode uses the
    // checksum reported here.
    return CWzCommands::kChecksumCrc16;
}

bool CKettrinDevice::RestoreNormalMode()
{
    return BinaryFamily::RestoreNormalMode(m_pStream, m_pCommands);
}

bool CKettrinDevice::Identify(SDeviceInfo& info)
{
    // GetInfoText, GetSerialNumber and GetVersionList later read the m_Identity handed over here.
    return Identification::IdentifyByQuery(Identification::kBinaryFamilyIdentify, ReadyCommands(), m_Identity,
                                           info, m_nProductCode);
}

const std::wstring& CKettrinDevice::GetInfoText()
{
    return Identification::FillInfoText(Identification::kBootloaderInfo, m_Identity, m_strInfoText);
}

const std::wstring& CKettrinDevice::GetSerialNumber()
{
    return m_Identity.strSerialNumber;
}

bool CKettrinDevice::GetVersionList(CContents& list)
{
    return Identification::BuildVersionList(*this, Identification::kBinaryFamilyVersions, m_Identity, list);
}

int CKettrinDevice::ExchangeBinary(int command, int dataLength, uint8_t* data, int capacity, int timeoutMs)
{
    return BinaryFamily::Exchange(kExchange, m_pCommands, command, dataLength, data, capacity, timeoutMs);
}

int CKettrinDevice::UpdateLeaveMode(const CPackageHeader& package, const SUpdateBlock& block)
{
    // The family's LeaveMode gets the update state this object kept, including m_bParamBlockSent,
    // together with the checksum type from GetChecksumType.
    return BinaryFamily::LeaveMode(
        {m_pCommands, m_pCallback, m_strProgressSuffix, m_bParamBlockSent, GetChecksumType()}, package,
        block);
}

bool CKettrinDevice::GetIdentity(SIdentity& out)
{
    // The stored identity is copied without asking the instrument, so this always succeeds.
    out = m_Identity;
    return true;
}

} // namespace Device
