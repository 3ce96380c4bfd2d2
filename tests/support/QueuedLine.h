// A stream with the output queue of a serial line, for the closing bytes of drivers. A pseudo-terminal
// has none (what is written is at the master's side at once), so it cannot show what a real port's
// close discards.
#pragma once

#include "streamio/IoStream.h"
#include "util/Clock.h"

#include <cstdint>
#include <string>
#include <string_view>

namespace wztest
{

// A line with an output queue, as a serial port has: written bytes wait in it until a flush or the close
// drains them, and a drain that finds the calling thread's cancel signal raised discards them, as a
// port's close does when it cannot wait.
class CQueuedLine final : public StreamIO::CIoStream
{
public:
    struct SRecord
    {
        std::string strWritten, strSent, strDiscarded;
    };

    explicit CQueuedLine(SRecord& record) : CIoStream(L"QUEUED:"), m_Record(record) {}
    ~CQueuedLine() override { Close(); }
    bool Reopen() override { return false; }
    void CloseOrThrow() override
    {
        Drain();
        m_bOpen = false;
    }
    void Flush() override { Drain(); }
    bool IsOpen() override { return m_bOpen; }
    uint32_t Read(void*, uint32_t) override { return 0; }
    uint32_t Write(const void* data, uint32_t count) override
    {
        const std::string_view bytes(static_cast<const char*>(data), count);
        m_Record.strWritten += bytes;
        m_strQueued += bytes;
        return count;
    }

private:
    void Drain()
    {
        (wz::IsCancelRaised() ? m_Record.strDiscarded : m_Record.strSent) += m_strQueued;
        m_strQueued.clear();
    }

    SRecord& m_Record;
    std::string m_strQueued;
    bool m_bOpen = true;
};

} // namespace wztest
