// Small helpers shared by the IP stream tests.
#pragma once

#include "streamio/ip/IpStream.h"

#include <chrono>
#include <cstdint>
#include <string>
#include <thread>

namespace iptest
{

inline std::wstring LoopbackName(uint16_t port)
{
    return L"IP:127.0.0.1:" + std::to_wstring(port);
}
inline std::wstring ServerName(uint16_t port = 0)
{
    return L"IP::" + std::to_wstring(port);
}

inline uint16_t LocalPort(const StreamIO::CIpStream& s)
{
    return s.GetSocket() ? s.GetSocket()->GetLocalPort() : 0;
}

inline std::string ReadText(StreamIO::CIpStream& s, uint32_t count)
{
    std::string out(count, '\0');
    out.resize(s.Read(out.data(), count));
    return out;
}

inline uint32_t WriteText(StreamIO::CIpStream& s, const std::string& text)
{
    return s.Write(text.data(), static_cast<uint32_t>(text.size()));
}

// Waits (bounded) until the stream has at least count bytes ready; the kernel delivers loopback data
// at once, but not necessarily before the sender's call returns.
inline bool WaitForInput(StreamIO::CIpStream& s, uint32_t count)
{
    for (int i = 0; i < 400; ++i)
    {
        if (s.GetInputCount() >= count) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
}

// Runs the operation and returns the code of the CStreamException it raised, 0 when it raised nothing.
template <typename F> int RaisedCode(F&& operation)
{
    try
    {
        operation();
    }
    catch (const StreamIO::CStreamException& e)
    {
        return e.GetCode();
    }
    return 0;
}

} // namespace iptest
