/*
 * Drives a binary-command serial instrument through the shared family helpers. It uses the
 * family's common identification policy as it is and an exchange profile that sends payloads raw
 * from 47 bytes. Each getter reads m_Identity, which only Identify fills. The public constructor
 * sets the serial port values. The protected one passes type, name, interface mask and product
 * code to the base and sets no port values, so a derived model must set its own.
 */
#include "device/instruments/TolvrikDevice.h"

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

// Delegates to the protected constructor for the base values, then adds the port values that a
// derived model does not inherit.
CTolvrikDevice::CTolvrikDevice() : CTolvrikDevice(2, L"Morvessa", ifSerial, 5)
{
    Identification::ApplyPortValues(m_Settings, {38400, StreamIO::rfCtsRts, 1000, 50});
}

CTolvrikDevice::CTolvrikDevice(int deviceType, const std::wstring& name, int interfaceMask,
                               uint8_t productCode)
    : CWzDevice(deviceType, name, interfaceMask, productCode)
{
}

CTolvrikDevice::~CTolvrikDevice() = default;

CWzDevice* CTolvrikDevice::CreateInstance()
{
    return NewDevice<CTolvrikDevice>();
}

bool CTolvrikDevice::AttachStream(StreamIO::CIoStream* stream, int interfaceType)
{
    // Only after a successful base attach is the engine set to answer with CR alone.
    if (!CWzDevice::AttachStream(stream, interfaceType)) return false;
    // The family's instruments answer with CR alone; said once more after the base attach.
    m_pCommands->SetLineMode(false, false);
    return true;
}

int CTolvrikDevice::GetTransferChunkSize()
{
    return 0; // firmware data goes in one piece
}

int CTolvrikDevice::GetChecksumType()
{
    // UpdateLeaveMode passes this same type on, so the leave step and the transfer use one
    // checksum.
    return CWzCommands::kChecksumCrc16;
}

bool CTolvrikDevice::RestoreNormalMode()
{
    return BinaryFamily::RestoreNormalMode(m_pStream, m_pCommands);
}

bool CTolvrikDevice::Identify(SDeviceInfo& info)
{
    // Uses the shared policy with no adjust hook, so the reported name is stored unchanged.
    return Identification::IdentifyByQuery(Identification::kBinaryFamilyIdentify, ReadyCommands(), m_Identity,
                                           info, m_nProductCode);
}

const std::wstring& CTolvrikDevice::GetInfoText()
{
    return Identification::FillInfoText(Identification::kBootloaderInfo, m_Identity, m_strInfoText);
}

const std::wstring& CTolvrikDevice::GetSerialNumber()
{
    return m_Identity.strSerialNumber;
}

bool CTolvrikDevice::GetVersionList(CContents& list)
{
    return Identification::BuildVersionList(*this, Identification::kBinaryFamilyVersions, m_Identity, list);
}

int CTolvrikDevice::ExchangeBinary(int command, int dataLength, uint8_t* data, int capacity, int timeoutMs)
{
    // The raw threshold here is 47 bytes, and the model-specific exchange is off.
    return BinaryFamily::Exchange(kExchange, m_pCommands, command, dataLength, data, capacity, timeoutMs);
}

int CTolvrikDevice::UpdateLeaveMode(const CPackageHeader& package, const SUpdateBlock& block)
{
    return BinaryFamily::LeaveMode(
        {m_pCommands, m_pCallback, m_strProgressSuffix, m_bParamBlockSent, GetChecksumType()}, package,
        block);
}

bool CTolvrikDevice::GetIdentity(SIdentity& out)
{
    // Always true, since copying the stored record cannot fail.
    out = m_Identity;
    return true;
}

} // namespace Device
