// A simulated Durovan 3 served on a pseudo-terminal (as COM1 of a port folder) or on TCP port 3728 of the
// process's own loopback address, and the connect to it through the exports of the real shared library.
#pragma once

#include "wzlink.h"

#include "tests/support/Loopback.h"
#include "tools/wzsim/Instrument.h"
#include "tools/wzsim/Models.h"
#include "tools/wzsim/transports/LineServer.h"
#include "tools/wzsim/transports/PtyServer.h"
#include "tools/wzsim/transports/TcpServer.h"

#include <cstdint>
#include <memory>
#include <string>

namespace wztest
{

inline constexpr unsigned kServedModel = 0; // Durovan 3

enum class ETransport
{
    Pty,
    Tcp
};

// One simulated instrument and the line it is served on; a new one replaces a line that dropped.
class CServedInstrument
{
public:
    CServedInstrument(ETransport transport, const std::string& portFolder)
        : m_eTransport(transport), m_Instrument(*wzsim::FindModel(kServedModel))
    {
        if (transport == ETransport::Pty)
        {
            auto pty = std::make_unique<wzsim::CPtyServer>(m_Instrument);
            pty->LinkAs(portFolder, 1);
            m_pServer = std::move(pty);
        }
        else
        {
            auto tcp = std::make_unique<wzsim::CTcpServer>(m_Instrument, ProcessLoopbackAddress(),
                                                           wzsim::kInstrumentPort);
            m_pTcp = tcp.get();
            m_pServer = std::move(tcp);
        }
    }
    wzsim::CInstrument& Instrument() { return m_Instrument; }
    wzsim::CTcpServer* Tcp() { return m_pTcp; }
    // The instrument is switched off: its line drops (the pseudo-terminal's master closes, or the TCP
    // connection and the listener close) and stays down.
    void SwitchOff() { m_pServer->HangUp(); }

    // WZ_ConnectDevice to this instrument: port 1 (WZLINK_PORTS must lead to the port folder), or the
    // loopback address.
    uint32_t Connect(uint32_t timeoutMs)
    {
        if (m_eTransport == ETransport::Pty)
            return WZ_ConnectDevice(kServedModel, WZ_INTERFACE_SERIAL, 0, 1, nullptr, timeoutMs);
        return WZ_ConnectDevice(kServedModel, WZ_INTERFACE_ETHERNET, 0, 0, ProcessLoopbackAddress().c_str(),
                                timeoutMs);
    }

private:
    ETransport m_eTransport;
    wzsim::CInstrument m_Instrument;
    std::unique_ptr<wzsim::CLineServer> m_pServer;
    wzsim::CTcpServer* m_pTcp = nullptr;
};

} // namespace wztest
