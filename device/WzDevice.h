// The instrument base class: one instrument bound to one communication stream and to the command
// engine that speaks its protocols on that stream. The rest of the device layer reaches a driver only
// through these virtual operations; their order is fixed.
#pragma once

#include "device/common/DeviceInfo.h"
#include "streamio/IoStream.h"
#include "streamio/serial/Rs232Settings.h"
#include "util/Clock.h"

#include <cstdint>
#include <string>
#include <string_view>

namespace Device
{

class CCallback;
class CWzCommands;
class CContents;
class CPackageHeader;
struct SUpdateBlock;
struct SDriverParts;

// Interface numbers, also the bits of a model's interface mask.
enum NInterface : int
{
    ifNone = 0,
    ifSerial = 1,
    ifUsb = 2,
    ifEthernet = 4,
};

// Key texts of the information query string, by index.
const wchar_t* InfoKeyName(int index);
// Appends one pair of the information query string: "&" unless the query is still empty, the key of
// keyIndex, "=" and the value with the characters that would change the query's structure percent-encoded
// (see InfoQueryValue).
void AppendInfoPair(std::wstring& query, int keyIndex, std::wstring_view value);
// A value as it stands in the information query string: '%', '&', '=', '+', '#', control characters and
// everything outside ASCII become %XX (the bytes of their UTF-8 form); all else is kept.
std::wstring InfoQueryValue(std::wstring_view value);

class CWzDevice
{
public:
    CWzDevice(int deviceType, const std::wstring& name, int interfaceMask, uint8_t productCode);
    // The display name given as a string-table number.
    CWzDevice(int deviceType, unsigned nameStringId, int interfaceMask, uint8_t productCode);
    CWzDevice(const CWzDevice&) = delete;
    CWzDevice& operator=(const CWzDevice&) = delete;

    virtual ~CWzDevice();
    virtual CWzDevice* CreateInstance() = 0;
    virtual std::wstring GetErrorText(int code);
    virtual bool AttachStream(StreamIO::CIoStream* stream, int interfaceType);
    virtual StreamIO::CIoStream* DetachStream();
    virtual StreamIO::CIoStream* GetStream();
    virtual std::wstring GetStreamName();
    virtual int GetInterface();
    virtual bool AttachPackageStream(StreamIO::CIoStream* stream);
    virtual StreamIO::CIoStream* DetachPackageStream();
    virtual bool SetCallback(CCallback* callback);
    virtual CCallback* DetachCallback();
    virtual int GetTransferChunkSize();
    virtual int GetChecksumType();
    virtual StreamIO::SRs232Settings* GetPortSettings();
    virtual bool RemoteLogin(SRemoteLoginInfo& login);
    virtual bool RemoteLogout();
    virtual bool SetModeTimer(bool on, int ms);
    virtual bool SendModeD0();
    virtual bool ListDirectory(uint16_t selector, std::wstring& listing);
    virtual bool LoadFile(StreamIO::CIoStream* target, const std::wstring& path);
    virtual bool RequestFile(const std::wstring& path, StreamIO::CIoStream* target);
    virtual bool SaveFile(const std::wstring& path, StreamIO::CIoStream* source);
    virtual bool SaveEmptyFile(const std::wstring& path);
    virtual bool MoveFile(const std::wstring& from, const std::wstring& to);
    virtual bool DeleteFile(const std::wstring& path);
    virtual bool RestoreNormalMode();
    virtual bool Identify(SDeviceInfo& info) = 0;
    virtual const std::wstring& GetInfoText() = 0;
    virtual std::wstring GetInfoQuery();
    virtual bool IsLoginFlagExempt();
    virtual void SetLoginFlag(bool on);
    virtual const std::wstring& GetSerialNumber() = 0;
    virtual bool GetVersionList(CContents& list) = 0;
    virtual bool GetShortId(SDeviceInfo& info);
    virtual uint32_t GetSignature();
    virtual bool SetLineMode(bool crlf);
    virtual bool RequestSsBlock(uint8_t* buffer, unsigned* size, uint16_t* status);
    virtual int SendCommand(const char* command, char* answer, int answerSize, int timeoutMs);
    virtual int ReadBinaryData(int command, uint8_t* data, int dataLength, unsigned* received, int capacity,
                               int timeoutMs, int deadlineMs);
    virtual void SetUpdateOption(bool on);
    virtual bool GetUpdateOption();
    virtual int ExchangeBinary(int command, int dataLength, uint8_t* data, int capacity, int timeoutMs);
    virtual bool GetFeatureFlag();
    virtual int CheckPackage(const CContents& installed, const CPackageHeader& package);
    virtual bool ReconnectAfterUpdate(SDeviceInfo& info, int contentKind, int* waitMs);
    virtual int UpdateSkipBlock(const SUpdateBlock& block);
    virtual int UpdateCheck(const CPackageHeader& header);
    virtual int UpdateInit(const CPackageHeader& header);
    virtual int UpdateEnterMode(const CPackageHeader& header, const SUpdateBlock& block);
    virtual int UpdateTransfer(const SUpdateBlock& block);
    virtual int UpdateWrite(const SUpdateBlock& block);
    virtual int UpdateLeaveMode(const CPackageHeader& header, const SUpdateBlock& block);
    virtual int UpdateFinish();
    virtual void Reserved();

    // Plain accessors (not part of the virtual contract).
    int GetDeviceType() const { return m_nDeviceType; }
    int GetInterfaceMask() const { return m_nInterfaceMask; }
    const std::wstring& GetName() const { return m_strName; }
    uint8_t GetProductCode() const { return m_nProductCode; }
    CWzCommands* GetCommands() const { return m_pCommands; }
    const SRemoteLoginInfo& GetLoginInfo() const { return m_LoginInfo; }
    void SetProgressSuffix(const std::wstring& suffix) { m_strProgressSuffix = suffix; }
    const std::wstring& GetProgressSuffix() const { return m_strProgressSuffix; }

protected:
    // A stream is attached and reports itself open; a stream that raises while asked counts as closed.
    bool HasOpenStream() const;
    // The engine, when a stream is attached and open as well; null otherwise.
    CWzCommands* ReadyCommands() const { return HasOpenStream() ? m_pCommands : nullptr; }
    // A package stream is attached and reports itself open.
    bool HasOpenPackageStream() const;

    // Reports of the update steps, through the receiver the update job attached; without one they do
    // nothing. The status text is the string-table text, followed by m_strProgressSuffix when asked.
    void ReportStatus(unsigned stringId, bool withSuffix = false);
    void ReportProgress(int percent, int kind, int expectedMs);
    // The step's own "done" report (100, kind 1), only while the job leaves progress to the steps.
    void ReportStepDone();
    // The members a protocol family's shared operations work on (device/DriverParts.h).
    SDriverParts DriverParts();
    // A stream that is there and reports itself open; one that raises while asked counts as closed.
    static bool IsStreamOpen(StreamIO::CIoStream* stream);

    // The write time-out of what a driver says as it goes: a few bytes, which a line that takes output
    // moves in a few milliseconds ("C0C0i": 350 ms in all on a serial port).
    static constexpr int kClosingWriteMs = 100;

    // For a destructor that tells the instrument something as the driver goes: say() writes it, and the
    // stream then sends it out before the base destructor closes the stream, whose close discards what
    // has not gone out. The cancel signal of the job that deletes the driver cuts neither (a connect
    // that was abandoned deletes the driver it finds with its signal raised), and the library's stop
    // deletes its instruments before it raises its own: the writes run with a write time-out of their
    // own (kClosingWriteMs, 50 ms per byte on a serial port on top), not the one the last command left,
    // which may be none, and the stream's drain bounds the flush. The time-out is not put back, since the
    // stream closes next. Nothing leaves it; without a stream nothing is said.
    template <class TSay> void SayBeforeClosing(TSay&& say) noexcept
    {
        if (m_pStream == nullptr) return;
        const wz::CCancelScope withoutJobCancel(nullptr);
        try
        {
            int readMs = 0;
            int writeMs = 0;
            // A stream without time-outs (not a port) has writes that do not wait for a line.
            if (m_pStream->GetTimeouts(readMs, writeMs)) m_pStream->SetTimeouts(readMs, kClosingWriteMs);
            say();
            m_pStream->Flush();
        }
        catch (...)
        {
        }
    }

    StreamIO::CIoStream* m_pPackageStream = nullptr; // not owned
    StreamIO::CIoStream* m_pStream = nullptr;        // owned
    int m_nInterface = ifNone;
    CCallback* m_pCallback = nullptr; // not owned
    StreamIO::SRs232Settings m_Settings;
    CWzCommands* m_pCommands = nullptr; // owned
    SRemoteLoginInfo m_LoginInfo;
    // The running update's parameter block has been accepted; the base UpdateCheck clears it.
    bool m_bParamBlockSent = false;
    bool m_bUpdateOption = false;
    bool m_bUtf8Paths = false;
    std::wstring m_strProgressSuffix;
    int m_nDeviceType;
    int m_nInterfaceMask;
    std::wstring m_strName;
    uint8_t m_nProductCode;
};

} // namespace Device
