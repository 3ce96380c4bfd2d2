// An instrument connection over IP: a TCP client ("IP:host:port"), a TCP server that accepts one
// instrument ("IP::port"), or either over UDP (open flag ofUdp).
//
// Reads are bounded by the read time-out over the whole read: every wait of a read, a server's wait for
// its client included, shares one deadline, and past it only what has arrived is taken. A connection
// that breaks is closed and opened again within the same call, keeping the time-outs (a write that found
// it broken before any of its bytes went out sends them on the new connection). Time-out 0 means no
// waiting, -1 no limit.
#pragma once

#include "streamio/IoStream.h"
#include "streamio/ip/IpSocket.h"

#include <memory>

namespace StreamIO
{

class CIpStream : public CIoStream
{
public:
    explicit CIpStream(const wchar_t* name = nullptr) : CIoStream(name) {}
    ~CIpStream() override;

    bool Reopen() override;
    void CloseOrThrow() override;
    void PurgeInput() override;
    uint32_t GetInputCount() override;
    bool GetTimeouts(int& readMs, int& writeMs) override;
    bool SetTimeouts(int readMs, int writeMs) override;
    bool AbortTransfers() override;
    bool IsOpen() override { return m_pSocket != nullptr; }
    uint32_t Read(void* buffer, uint32_t count) override;
    uint32_t Write(const void* buffer, uint32_t count) override;

    // Opens the name ("IP:" is prepended when missing); false with errNotSupported when already open.
    virtual bool Open(const std::wstring& name, uint32_t flags);
    // The socket has its peer: connected, accepted, or (UDP server) heard from.
    virtual bool IsConnected();

    // The socket in use, null while closed; for diagnostics and tests (its local port).
    const CIpSocket* GetSocket() const { return m_pSocket.get(); }

private:
    // Close and open again after a broken connection, keeping the time-outs; a failed open raises.
    void Reconnect();

    std::unique_ptr<CIpSocket> m_pSocket;
};

} // namespace StreamIO
