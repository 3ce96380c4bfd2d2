// The abstract byte stream through which every byte to or from an instrument passes, the exception
// that streams raise, the open flags, and the registry of live streams.
#pragma once

#include "streamio/StreamErrors.h"

#include <cstdint>
#include <exception>
#include <string>

namespace StreamIO
{

// Flags of every transport's Open.
enum NOpen_flags : uint32_t
{
    ofRead = 0x0001,
    ofWrite = 0x0002,
    ofReadWrite = 0x0003,
    ofOpenExisting = 0x0000,
    ofOpenAlways = 0x0010,
    ofCreateNew = 0x0020,
    ofCreateAlways = 0x0030,
    ofCreationMask = 0x0030,
    ofShareRead = 0x0100,
    ofShareWrite = 0x0200,
    ofUdp = 0x8000,
};

// Raised by stream operations for a failure they do not tolerate; always carries a non-zero code.
class CStreamException : public std::exception
{
public:
    CStreamException(int code, std::wstring name) : m_nCode(code), m_strName(std::move(name)) {}
    int GetCode() const noexcept { return m_nCode; }
    const std::wstring& GetName() const noexcept { return m_strName; }
    const char* what() const noexcept override { return "stream operation failed"; }

private:
    int m_nCode;
    std::wstring m_strName;
};

// Where Seek counts its distance from.
enum NSeek_origin : int
{
    soCurrent = 1,
    soBegin = 2,
    soEnd = 3,
};

class CIoStream
{
public:
    explicit CIoStream(const wchar_t* name = nullptr);
    CIoStream(const CIoStream&) = delete;
    CIoStream& operator=(const CIoStream&) = delete;

    // The virtual operations, in their fixed order.
    virtual ~CIoStream();
    virtual bool Reopen() = 0;
    // CloseOrThrow, discarding its exception. Transports call it from their destructors, where it
    // closes through the destructing class's own CloseOrThrow.
    virtual void Close();
    virtual void CloseOrThrow() = 0;
    virtual void PurgeInput();
    virtual uint32_t GetInputCount();
    virtual void Flush();
    virtual uint32_t GetByteRate();
    virtual bool GetTimeouts(int& readMs, int& writeMs);
    virtual bool SetTimeouts(int readMs, int writeMs);
    virtual bool AbortTransfers();
    virtual bool IsOpen() = 0;
    virtual bool HasError();
    virtual bool IsTimeoutError();
    virtual int GetError();
    virtual int ReadByte();
    virtual uint32_t WriteByte(uint8_t value);
    virtual uint32_t Read(void* buffer, uint32_t count) = 0;
    virtual uint32_t Write(const void* buffer, uint32_t count) = 0;
    virtual bool CanSeek();
    virtual uint32_t GetLength();
    virtual uint32_t GetPosition();
    virtual uint32_t Seek(int32_t distance, int origin);
    virtual uint32_t SeekTo(uint32_t position);
    virtual void Truncate();

    const std::wstring& GetName() const { return m_strName; }
    uint32_t GetOpenFlags() const { return m_nOpenFlags; }
    uint32_t GetId() const { return m_nId; }
    bool GetDeleteAtShutdown() const { return m_bDeleteAtShutdown; }
    void SetDeleteAtShutdown(bool value) { m_bDeleteAtShutdown = value; }

protected:
    void ClearError() { m_nLastError = errNone; }
    void SetError(int code) { m_nLastError = code; }
    // Stores code and raises CStreamException; a code of 0 stores 0 and raises nothing.
    void Raise(int code);
    // Stores the translation of errno and raises.
    void RaiseErrno(int errnoValue) { Raise(ErrorFromErrno(errnoValue)); }

    std::wstring m_strName;
    uint32_t m_nOpenFlags = 0;
    int m_nLastError = 0;
    uint32_t m_nId = 0;
    bool m_bDeleteAtShutdown = false;
};

// The whole count of bytes, or false: a read or write that ends short (a time-out, nothing more to
// read) is a failure. A read of 0 bytes asks nothing of the stream. Stream exceptions pass to the caller.
inline bool ReadExactly(CIoStream& stream, void* buffer, uint32_t count)
{
    return count == 0 || stream.Read(buffer, count) == count;
}

inline bool WriteAll(CIoStream& stream, const void* data, size_t count)
{
    return stream.Write(data, static_cast<uint32_t>(count)) == count;
}

// The registry of live streams (at most kMaxRegisteredStreams entries).
inline constexpr uint32_t kMaxRegisteredStreams = 1024;

namespace Registry
{
// Opens the registry for new streams (the stream layer's start).
void Activate();
// Closes every registered stream (or deletes it when its delete flag is set), frees the table and
// leaves the registry closed: streams constructed afterwards stay unregistered, and destructors of
// streams still alive find nothing.
void ShutdownAll();
// Number of live registered streams; for tests and diagnostics.
uint32_t LiveCount();
// Fork handlers: the registry's lock is held across fork(), so the table is whole in the child, which
// then forgets every entry (the streams are its parent's) and keeps the registry open for its own.
void LockForFork();
void UnlockAfterFork();
void ForgetInForkedChild();
// Starts over with an empty table and the id counter at 0x400; only valid while no registered stream
// lives. For tests of the id rule.
void ResetForTesting(uint32_t counter = 0x400);
} // namespace Registry

} // namespace StreamIO
