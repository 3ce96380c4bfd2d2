/*
 * The base instrument's own operations outside the update steps: binding a communication stream
 * and the command engine made for it, holding the package stream and the callback the update job
 * attaches, and passing each command on to that engine. Most command methods first check that an
 * engine exists and run the engine call through Guarded, so a std::exception becomes the method's
 * failure value instead of leaving it. AttachStream creates the engine, and DetachStream or the
 * destructor calls KeepWithPort on it before deleting it. The file also builds error texts from a
 * table and the percent-encoded information query string.
 */
#include "device/WzDevice.h"

#include "device/DriverParts.h"
#include "device/commands/WzCommands.h"
#include "device/common/Callback.h"
#include "device/texts/StringTable.h"
#include "device/update/UpdateErrors.h"
#include "util/Text.h"

#include <exception>
#include <memory>

namespace Device
{

using StreamIO::CIoStream;

namespace
{

// Used whenever a caller passes a negative time-out; zero and positive values go to the engine as
// given.
constexpr int kDefaultCommandTimeoutMs = 1000;
constexpr int kDefaultBinaryReadTimeoutMs = 2000;
constexpr int kDefaultExchangeTimeoutMs = 1000;
// The value GetTransferChunkSize reports, which UpdateTransfer passes to WriteDataBlocks.
constexpr int kTransferChunkSize = 0x8000;

// Access level that the base login records for a model without remote login.
constexpr uint16_t kNoRemoteLoginLevel = 0x06;

// Indexes 0 to 8 are key names and 9 and 10 are the separators, so the order here must agree with
// kKeySeparatorIndex, kPairSeparatorIndex and the indexes GetInfoQuery passes.
constexpr const wchar_t* kInfoKeys[] = {
    L"device_name",        L"app_version",   L"serial_number", L"signature", L"hw_rev", L"module_name",
    L"module_app_version", L"module_serial", L"module_hw_rev", L"=",         L"&",
};
constexpr int kKeySeparatorIndex = 9;
constexpr int kPairSeparatorIndex = 10;

// Only a single interface value is accepted, not a combination of mask bits: ifSerial | ifUsb,
// which is 3, is refused.
bool IsKnownInterface(int interfaceType)
{
    return interfaceType == ifSerial || interfaceType == ifUsb || interfaceType == ifEthernet;
}

// Runs an operation so that no exception leaves it: a stream failure or an allocation failure becomes
// the operation's failure value.
template <typename TResult, typename TOperation> TResult Guarded(TResult failure, TOperation&& operation)
{
    // Only exceptions derived from std::exception are caught; any other kind still propagates to
    // the caller.
    try
    {
        return operation();
    }
    catch (const std::exception&)
    {
        return failure;
    }
}

// For example, 'A' is kept, '&' becomes %26 and U+00E9 becomes %C3%A9.
bool NeedsPercentEncoding(char32_t c)
{
    return c < 0x20 || c >= 0x7F || c == U'%' || c == U'&' || c == U'=' || c == U'+' || c == U'#';
}

// Worked example: U+20AC takes the three-byte branch, giving 0xE0|0x2=E2, 0x80|0x02=82 and
// 0x80|0x2C=AC, which are written as %E2%82%AC.
void AppendUtf8Escaped(std::wstring& out, char32_t c)
{
    static constexpr wchar_t kHex[] = L"0123456789ABCDEF";
    // A value that is no code point (only a caller can make one) is sent as the replacement character.
    if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) c = 0xFFFD;
    // After the clamp above, c is at most 0x10FFFF, so count is always between 1 and 4 and bytes
    // never overflows.
    uint8_t bytes[4];
    int count;
    if (c < 0x80)
    {
        bytes[0] = static_cast<uint8_t>(c);
        count = 1;
    }
    else if (c < 0x800)
    {
        bytes[0] = static_cast<uint8_t>(0xC0 | (c >> 6));
        bytes[1] = static_cast<uint8_t>(0x80 | (c & 0x3F));
        count = 2;
    }
    else if (c < 0x10000)
    {
        bytes[0] = static_cast<uint8_t>(0xE0 | (c >> 12));
        bytes[1] = static_cast<uint8_t>(0x80 | ((c >> 6) & 0x3F));
        bytes[2] = static_cast<uint8_t>(0x80 | (c & 0x3F));
        count = 3;
    }
    else
    {
        bytes[0] = static_cast<uint8_t>(0xF0 | (c >> 18));
        bytes[1] = static_cast<uint8_t>(0x80 | ((c >> 12) & 0x3F));
        bytes[2] = static_cast<uint8_t>(0x80 | ((c >> 6) & 0x3F));
        bytes[3] = static_cast<uint8_t>(0x80 | (c & 0x3F));
        count = 4;
    }
    for (int i = 0; i < count; ++i)
    {
        out.push_back(L'%');
        out.push_back(kHex[bytes[i] >> 4]);
        out.push_back(kHex[bytes[i] & 0x0F]);
    }
}

// Result codes with a text of their own; every other code is shown with its number. The appendix asks
// the user to restart and retry, which does not help where the package or the user is the cause.
struct SErrorText
{
    int nCode;
    unsigned nStringId;
    bool bAppendix;
};

constexpr SErrorText kErrorTexts[] = {
    {ecTransfer, idsUploadError, true},       {ecProgram, idsProgramError, true},
    {ecModeChange, idsModeChangeError, true}, {ecCommunication, idsCommunicationError, true},
    {ecFileRead, idsFileReadError, false},    {ecWrongDevice, idsWrongDevice, false},
    {ecAborted, idsAborted, false},           {ecHardwareRevision, idsHardwareRevision, false},
    {ecOsVersion, idsOsVersion, false},       {ecBatteryLow, idsBatteryLow, false},
};

const SErrorText* FindErrorText(int code)
{
    for (const SErrorText& entry : kErrorTexts)
        if (entry.nCode == code) return &entry;
    return nullptr;
}

} // namespace

const wchar_t* InfoKeyName(int index)
{
    // A call with an index outside the table gets a fixed placeholder text instead of reading past
    // the array.
    if (index < 0 || index >= static_cast<int>(std::size(kInfoKeys))) return L"unknown_key";
    return kInfoKeys[index];
}

std::wstring InfoQueryValue(std::wstring_view value)
{
    std::wstring out;
    out.reserve(value.size());
    for (wchar_t c : value)
    {
        // Each wchar_t is taken as one code point. Going through uint32_t keeps the value from
        // being sign-extended. Where wchar_t is 16 bits, each surrogate half falls in D800–DFFF
        // and is sent as U+FFFD.
        const auto code = static_cast<char32_t>(static_cast<uint32_t>(c));
        if (NeedsPercentEncoding(code))
            AppendUtf8Escaped(out, code);
        else
            out.push_back(c);
    }
    return out;
}

// Example: with an empty query, key 0 and the value "A&B", the query becomes "device_name=A%26B";
// any later pair is prefixed with "&".
void AppendInfoPair(std::wstring& query, int keyIndex, std::wstring_view value)
{
    if (!query.empty()) query += InfoKeyName(kPairSeparatorIndex);
    query += InfoKeyName(keyIndex);
    query += InfoKeyName(kKeySeparatorIndex);
    query += InfoQueryValue(value);
}

CWzDevice::CWzDevice(int deviceType, const std::wstring& name, int interfaceMask, uint8_t productCode)
    : m_nDeviceType(deviceType), m_nInterfaceMask(interfaceMask), m_strName(name), m_nProductCode(productCode)
{
}

// The name is looked up in the string table once, at construction.
CWzDevice::CWzDevice(int deviceType, unsigned nameStringId, int interfaceMask, uint8_t productCode)
    : CWzDevice(deviceType, GetString(nameStringId), interfaceMask, productCode)
{
}

// KeepWithPort needs both the engine and the stream, so it runs before either is deleted. The
// stream is then deleted before the engine.
CWzDevice::~CWzDevice()
{
    // What the instrument still owes of an exchange cut short stays known to whoever opens the line next.
    if (m_pStream != nullptr && m_pCommands != nullptr) m_pCommands->KeepWithPort();
    // The stream's destructor closes it; stream destructors discard their own failures.
    delete m_pStream;
    m_pStream = nullptr;
    delete m_pCommands;
    m_pCommands = nullptr;
}

bool CWzDevice::IsStreamOpen(CIoStream* stream)
{
    if (stream == nullptr) return false;
    try
    {
        return stream->IsOpen();
    }
    catch (const std::exception&)
    {
        return false;
    }
}

bool CWzDevice::HasOpenStream() const
{
    return IsStreamOpen(m_pStream);
}

// The result holds references to this device and to m_strProgressSuffix, so it must not outlive
// the device. The pointers, including pReady, are taken at the moment of the call, so a later
// AttachStream or DetachStream does not show in it.
SDriverParts CWzDevice::DriverParts()
{
    return {*this,       m_pStream,           m_pCommands,   ReadyCommands(), m_pPackageStream,
            m_pCallback, m_strProgressSuffix, m_nProductCode};
}

// Example: ecAborted gives the idsAborted text without the appendix, while an unlisted code such
// as 1234 gives idsUpdateError formatted with 1234, followed by the retry appendix. An exception
// gives an empty text.
std::wstring CWzDevice::GetErrorText(int code)
{
    return Guarded(std::wstring(),
                   [code]
                   {
                       const SErrorText* entry = FindErrorText(code);
                       std::wstring text;
                       if (entry != nullptr)
                           text = GetString(entry->nStringId);
                       else
                           FormatString(text, idsUpdateError, code);
                       if (entry == nullptr || entry->bAppendix) text += GetString(idsRetryAppendix);
                       return text;
                   });
}

bool CWzDevice::AttachStream(CIoStream* stream, int interfaceType)
{
    // Only one stream can be bound at a time; a second attach fails until DetachStream has run.
    if (m_pStream != nullptr || m_nInterface != ifNone) return false;
    // The stream must already be open, because this method never opens it.
    if (!IsKnownInterface(interfaceType) || !IsStreamOpen(stream)) return false;
    // The engine is made first, so that a failed allocation leaves the device as it was.
    std::unique_ptr<CWzCommands> commands =
        Guarded(std::unique_ptr<CWzCommands>(), [stream] { return std::make_unique<CWzCommands>(stream); });
    if (!commands) return false;
    // The engine calls IsAbortRequested with no context, so an abort request cuts its waits short.
    commands->m_pfnAbort = static_cast<CWzCommands::AbortCallback>(&IsAbortRequested);
    commands->m_pAbortContext = nullptr;
    commands->SetLineMode(false, false);
    commands->SetUtf8Mode(m_bUtf8Paths);

    delete m_pCommands;
    m_pCommands = commands.release();
    // On success the device owns the stream and deletes it in its destructor; on failure the
    // caller keeps it.
    m_pStream = stream;
    m_nInterface = interfaceType;
    return true;
}

// Ownership of the returned stream passes back to the caller, and the stream is not closed here.
// The engine is deleted, so the command methods fail until the next AttachStream.
CIoStream* CWzDevice::DetachStream()
{
    // The stream is closed next, or another engine takes it: neither must meet a late answer of this one.
    if (m_pStream != nullptr && m_pCommands != nullptr) m_pCommands->KeepWithPort();
    CIoStream* stream = m_pStream;
    m_pStream = nullptr;
    m_nInterface = ifNone;
    delete m_pCommands;
    m_pCommands = nullptr;
    return stream;
}

CIoStream* CWzDevice::GetStream()
{
    return m_pStream;
}

std::wstring CWzDevice::GetStreamName()
{
    if (m_pStream == nullptr) return {};
    return Guarded(std::wstring(), [this] { return m_pStream->GetName(); });
}

int CWzDevice::GetInterface()
{
    return m_nInterface;
}

// The package stream is not owned; a second one is refused until DetachPackageStream, and it must
// already be open.
bool CWzDevice::AttachPackageStream(CIoStream* stream)
{
    if (m_pPackageStream != nullptr || !IsStreamOpen(stream)) return false;
    m_pPackageStream = stream;
    return true;
}

CIoStream* CWzDevice::DetachPackageStream()
{
    CIoStream* stream = m_pPackageStream;
    m_pPackageStream = nullptr;
    return stream;
}

bool CWzDevice::SetCallback(CCallback* callback)
{
    // A null callback is refused, and a callback cannot replace another one without a
    // DetachCallback first.
    if (m_pCallback != nullptr || callback == nullptr) return false;
    m_pCallback = callback;
    return true;
}

CCallback* CWzDevice::DetachCallback()
{
    CCallback* callback = m_pCallback;
    m_pCallback = nullptr;
    return callback;
}

int CWzDevice::GetTransferChunkSize()
{
    return kTransferChunkSize;
}

int CWzDevice::GetChecksumType()
{
    return CWzCommands::kChecksumCrc32;
}

StreamIO::SRs232Settings* CWzDevice::GetPortSettings()
{
    // The pointer is to a member, so it stays valid only as long as the device does.
    return &m_Settings;
}

// The base model has no remote login: it records a placeholder user and level 0x06, plus the login
// flag unless IsLoginFlagExempt says otherwise, and then copies the record out.
bool CWzDevice::RemoteLogin(SRemoteLoginInfo& login)
{
    return Guarded(false,
                   [&]
                   {
                       m_LoginInfo.strUser = GetString(idsNoRemoteLogin);
                       m_LoginInfo.strPassword.clear();
                       m_LoginInfo.nFlags = IsLoginFlagExempt()
                                                ? kNoRemoteLoginLevel
                                                : (kNoRemoteLoginLevel | SRemoteLoginInfo::kLoginFlag);
                       // This skips self-assignment when a caller passes the device's own record.
                       if (&login != &m_LoginInfo) login = m_LoginInfo;
                       return true;
                   });
}

bool CWzDevice::RemoteLogout()
{
    m_LoginInfo.nFlags = 0;
    m_LoginInfo.strUser.clear();
    m_LoginInfo.strPassword.clear();
    return true;
}

bool CWzDevice::SetModeTimer(bool on, int ms)
{
    // A negative duration has no meaning for the instrument's timer and would wrap.
    if (m_pCommands == nullptr || ms < 0) return false;
    return Guarded(false, [&] { return m_pCommands->SetModeTimer(on, static_cast<unsigned>(ms)); });
}

bool CWzDevice::SendModeD0()
{
    if (m_pCommands == nullptr) return false;
    return Guarded(false, [&] { return m_pCommands->SendModeD0(); });
}

bool CWzDevice::ListDirectory(uint16_t selector, std::wstring& listing)
{
    if (m_pCommands == nullptr) return false;
    return Guarded(false, [&] { return m_pCommands->ListDirectory(selector, listing); });
}

bool CWzDevice::LoadFile(CIoStream* target, const std::wstring& path)
{
    if (m_pCommands == nullptr) return false;
    return Guarded(false, [&] { return m_pCommands->LoadFile(target, path); });
}

bool CWzDevice::RequestFile(const std::wstring& path, CIoStream* target)
{
    if (m_pCommands == nullptr) return false;
    return Guarded(false, [&] { return m_pCommands->RequestFile(path, target); });
}

bool CWzDevice::SaveFile(const std::wstring& path, CIoStream* source)
{
    if (m_pCommands == nullptr) return false;
    return Guarded(false, [&] { return m_pCommands->SaveFile(path, source); });
}

bool CWzDevice::SaveEmptyFile(const std::wstring& path)
{
    if (m_pCommands == nullptr) return false;
    return Guarded(false, [&] { return m_pCommands->SaveEmptyFile(path); });
}

bool CWzDevice::MoveFile(const std::wstring& from, const std::wstring& to)
{
    if (m_pCommands == nullptr) return false;
    return Guarded(false, [&] { return m_pCommands->MoveFile(from, to); });
}

bool CWzDevice::DeleteFile(const std::wstring& path)
{
    if (m_pCommands == nullptr) return false;
    return Guarded(false, [&] { return m_pCommands->DeleteFile(path); });
}

// With a short identification the result is "device_name=…&app_version=…&serial_number=…". Without
// one, only the device_name pair is built, from the display name.
std::wstring CWzDevice::GetInfoQuery()
{
    return Guarded(std::wstring(),
                   [this]
                   {
                       std::wstring query;
                       SDeviceInfo info;
                       if (GetShortId(info))
                       {
                           AppendInfoPair(query, 0, info.strDeviceName);
                           AppendInfoPair(query, 1, info.strAppVersion);
                           AppendInfoPair(query, 2, info.strSerialNumber);
                       }
                       else
                           AppendInfoPair(query, 0, m_strName);
                       return query;
                   });
}

bool CWzDevice::IsLoginFlagExempt()
{
    return false;
}

// Only the login-flag bit changes, and the other level bits are kept.
void CWzDevice::SetLoginFlag(bool on)
{
    if (on)
        m_LoginInfo.nFlags = static_cast<uint16_t>(m_LoginInfo.nFlags | SRemoteLoginInfo::kLoginFlag);
    else
        m_LoginInfo.nFlags = static_cast<uint16_t>(m_LoginInfo.nFlags & ~SRemoteLoginInfo::kLoginFlag);
}

bool CWzDevice::GetShortId(SDeviceInfo& info)
{
    if (m_pCommands == nullptr) return false;
    return Guarded(false, [&] { return m_pCommands->QueryShortId(info); });
}

uint32_t CWzDevice::GetSignature()
{
    if (m_pCommands == nullptr) return 0;
    // An exception gives kNoSignature, which UpdateCheck treats as a communication failure.
    return Guarded(CWzCommands::kNoSignature, [this] { return m_pCommands->ReadSignatureWord(); });
}

bool CWzDevice::SetLineMode(bool crlf)
{
    if (m_pCommands == nullptr) return false;
    return m_pCommands->SetLineMode(crlf, false);
}

bool CWzDevice::RequestSsBlock(uint8_t* buffer, unsigned* size, uint16_t* status)
{
    // Unlike the other forwarding methods, this one also requires the bound stream to report
    // itself open.
    if (!HasOpenStream() || m_pCommands == nullptr) return false;
    if (buffer == nullptr || size == nullptr || status == nullptr) return false;
    return Guarded(false, [&] { return m_pCommands->RequestSsBlock(buffer, size, status); });
}

int CWzDevice::SendCommand(const char* command, char* answer, int answerSize, int timeoutMs)
{
    if (m_pCommands == nullptr || command == nullptr) return 0;
    const int timeout = timeoutMs < 0 ? kDefaultCommandTimeoutMs : timeoutMs;
    // Returns 0 without an engine, for a null command or on an exception.
    return Guarded(0, [&] { return m_pCommands->QueryText(command, answer, answerSize, timeout); });
}

int CWzDevice::ReadBinaryData(int command, uint8_t* data, int dataLength, unsigned* received, int capacity,
                              int timeoutMs, int deadlineMs)
{
    // Bad arguments give ecNotReady and an exception gives ecCommunication; the callback is passed
    // so the engine can report progress while it reads.
    if (m_pCommands == nullptr || data == nullptr || received == nullptr || capacity <= 0) return ecNotReady;
    const int timeout = timeoutMs < 0 ? kDefaultBinaryReadTimeoutMs : timeoutMs;
    return Guarded(static_cast<int>(ecCommunication),
                   [&]
                   {
                       return m_pCommands->ReadBinaryData(command, data, dataLength, received, capacity,
                                                          timeout, deadlineMs, m_pCallback);
                   });
}

void CWzDevice::SetUpdateOption(bool on)
{
    m_bUpdateOption = on;
}

bool CWzDevice::GetUpdateOption()
{
    return m_bUpdateOption;
}

int CWzDevice::ExchangeBinary(int command, int dataLength, uint8_t* data, int capacity, int timeoutMs)
{
    // This method uses the engine's own status codes, not the update error codes: kStatusNoAnswer
    // covers a missing engine and an exception alike.
    if (m_pCommands == nullptr) return CWzCommands::kStatusNoAnswer;
    if (data == nullptr || capacity <= 0) return CWzCommands::kStatusBadArguments;
    const int timeout = timeoutMs < 0 ? kDefaultExchangeTimeoutMs : timeoutMs;
    return Guarded(CWzCommands::kStatusNoAnswer, [&]
                   { return m_pCommands->SendBinaryCommand(command, dataLength, data, capacity, timeout); });
}

bool CWzDevice::GetFeatureFlag()
{
    return false;
}

int CWzDevice::CheckPackage(const CContents&, const CPackageHeader&)
{
    // The base class never judges a package, and reports ecNotReady for any pair it is given.
    return ecNotReady;
}

void CWzDevice::Reserved() {}

} // namespace Device
