// An in-memory duplex stream for tests: the host side is a CIoStream; the other side is a peer
// function (a script or a simulated instrument) that is called synchronously with every block the host
// writes and answers by pushing bytes, optionally delayed. Delays are measured on the clock seam, so
// with a virtual clock a slow answer or a time-out costs no real time.
//
// Single-threaded by design: the peer answers from inside Write. A read that would have to wait for
// bytes nobody has pushed ends at its time-out (or at once when the time-out is -1), never hangs.
#pragma once

#include "streamio/IoStream.h"

#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace wztest
{

class CScriptedStream : public StreamIO::CIoStream
{
public:
    using Peer = std::function<void(CScriptedStream& stream, const uint8_t* data, size_t count)>;

    explicit CScriptedStream(const wchar_t* name = L"SCRIPT:", bool open = true);
    ~CScriptedStream() override;

    // Host side: the transport operations.
    bool Open(const std::wstring& name, uint32_t flags);
    bool Reopen() override;
    void CloseOrThrow() override;
    void PurgeInput() override;
    uint32_t GetInputCount() override;
    bool GetTimeouts(int& readMs, int& writeMs) override;
    bool SetTimeouts(int readMs, int writeMs) override;
    bool AbortTransfers() override;
    bool IsOpen() override { return m_bOpen; }
    uint32_t Read(void* buffer, uint32_t count) override;
    uint32_t Write(const void* buffer, uint32_t count) override;

    // Peer side.
    void SetPeer(Peer peer) { m_Peer = std::move(peer); }
    // Bytes that become readable delayMs after now.
    void Push(const void* data, size_t count, uint32_t delayMs = 0);
    void Push(std::string_view text, uint32_t delayMs = 0) { Push(text.data(), text.size(), delayMs); }
    // From now on reads and writes raise errBrokenPipe, as a port whose other end went away.
    void HangUp() { m_bHungUp = true; }
    // Makes SetTimeouts fail (returns false with errNotSupported) while set.
    void FailSetTimeouts(bool fail) { m_bFailSetTimeouts = fail; }

    // What the host wrote, in order, since construction or the last ClearWritten.
    const std::string& Written() const { return m_strWritten; }
    void ClearWritten() { m_strWritten.clear(); }
    // Bytes pushed but not yet read (ready or delayed).
    size_t Pending() const;
    int ReadTimeout() const { return m_nReadTimeout; }
    int WriteTimeout() const { return m_nWriteTimeout; }
    unsigned PurgeCount() const { return m_nPurges; }

private:
    struct SChunk
    {
        uint64_t nReadyAt;
        std::vector<uint8_t> bytes;
    };

    void CheckUsable(bool write);

    Peer m_Peer;
    std::deque<SChunk> m_Inbound;
    std::string m_strWritten;
    bool m_bOpen = false;
    bool m_bHungUp = false;
    bool m_bFailSetTimeouts = false;
    int m_nReadTimeout = 500;
    int m_nWriteTimeout = 100;
    unsigned m_nPurges = 0;
};

} // namespace wztest
