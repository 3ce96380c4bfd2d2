// The text dialect under a job's cancel signal, on a real serial stream: a simulated Durovan 3 on a
// pseudo-terminal. A connect whose caller stopped waiting cancels its job; whatever the job leaves of an
// exchange on the line arrives after the next job on the same port has purged its input, and that job
// would read it as its own answer. The port here raises the job's signal once it has read a given number
// of bytes: after the reply byte alone, or after the first byte of the answer line.
#include "device/commands/WzCommands.h"
#include "streamio/serial/Rs232Stream.h"
#include "tests/support/PortFolder.h"
#include "tools/wzsim/Instrument.h"
#include "tools/wzsim/Models.h"
#include "tools/wzsim/transports/PtyServer.h"
#include "util/Clock.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace
{

constexpr unsigned kComPort = 5;
constexpr int kCommandTimeoutMs = 2000;
constexpr uint32_t kByteGapMs = 5;
const std::wstring kIdentification =
    L"Durovan 3;B2;DU30-003-0417;03010204;1.4.2.0;2.0.1.3;en-GB;Europe/Vienna";

// Raises the job's signal once the given number of bytes has been read from it: 1, the reply byte of the
// first exchange, before the command has gone out; 2, the first byte of its answer line, after it.
class CCancelAfterBytesPort final : public StreamIO::CRs232Stream
{
public:
    explicit CCancelAfterBytesPort(wz::CCancelToken& job) : m_Job(job) {}

    void RaiseAfter(uint32_t bytes) { m_nRaiseAfter = bytes; }

    uint32_t Read(void* buffer, uint32_t count) override
    {
        const uint32_t got = CRs232Stream::Read(buffer, count);
        m_nRead += got;
        if (got > 0 && m_nRead >= m_nRaiseAfter) m_Job.Raise();
        return got;
    }

private:
    wz::CCancelToken& m_Job;
    uint32_t m_nRaiseAfter = 2;
    uint32_t m_nRead = 0;
};

class WzCommandsCancelTest : public ::testing::Test
{
protected:
    // In CR mode, as the engine here: an answer is the identification alone.
    static wzsim::SInstrumentOptions CrMode()
    {
        wzsim::SInstrumentOptions options;
        options.crlf = false;
        return options;
    }

    // The answer's bytes come apart, so that a read after its first byte waits for the line, where the
    // cancel meets it.
    static wzsim::SFaults Trickling(uint32_t delayMs = 0)
    {
        wzsim::SFaults faults;
        faults.nDelayMs = delayMs;
        faults.nByteGapMs = kByteGapMs;
        return faults;
    }

    void SetUp() override
    {
        m_pInstrument->SetFaults(Trickling());
        m_pServer->LinkAs(m_Folder.Path(), kComPort);
        const StreamIO::SRs232Settings settings;
        ASSERT_TRUE(m_Port.OpenPort(kComPort, StreamIO::ofReadWrite, &settings));
        m_Engine.SetLineMode(false, false);
    }

    wztest::CScopedPortFolder m_Folder;
    std::unique_ptr<wzsim::CInstrument> m_pInstrument =
        std::make_unique<wzsim::CInstrument>(*wzsim::FindModel(0), CrMode());
    std::unique_ptr<wzsim::CPtyServer> m_pServer = std::make_unique<wzsim::CPtyServer>(*m_pInstrument);
    wz::CCancelToken m_Job;
    CCancelAfterBytesPort m_Port{m_Job};
    Device::CWzCommands m_Engine{&m_Port};
};

// The job's cancel cuts the exchange it comes in, and a cancelled job begins no other; what the cut
// exchange left owed is taken in by the next exchange on the line, whose answer is its own.
TEST_F(WzCommandsCancelTest, ACancelCutsTheExchangeAndTheNextTakesInWhatItLeftOwed)
{
    {
        const wz::CCancelScope job(&m_Job);
        std::wstring answer;
        EXPECT_FALSE(m_Engine.QueryIdentification(answer, kCommandTimeoutMs))
            << "the signal came with the answer's first byte: the exchange ends at once";
        ASSERT_TRUE(m_Job.IsRaised());
        EXPECT_TRUE(m_Engine.OwesAnswer());

        std::wstring none;
        EXPECT_FALSE(m_Engine.QueryIdentification(none, kCommandTimeoutMs));
        EXPECT_FALSE(m_Engine.SetLineMode(false, true)) << "the line-end query is an exchange too";
    }
    std::wstring next;
    EXPECT_TRUE(m_Engine.QueryIdentification(next, kCommandTimeoutMs));
    EXPECT_EQ(next, kIdentification);
    EXPECT_EQ(m_pInstrument->Received(), "\x10@ID@\r\x10@ID@\r");
}

// A cancel raised between the reply byte and the command: the command never goes out, so nothing of the
// exchange is owed, and the cancelled job writes nothing more.
TEST_F(WzCommandsCancelTest, ACancelAfterTheReplyByteKeepsTheCommandBack)
{
    m_Port.RaiseAfter(1);
    {
        const wz::CCancelScope job(&m_Job);
        std::wstring answer;
        EXPECT_FALSE(m_Engine.QueryIdentification(answer, kCommandTimeoutMs));
        ASSERT_TRUE(m_Job.IsRaised());
        EXPECT_FALSE(m_Engine.SetLineMode(false, true));
    }
    EXPECT_EQ(m_pInstrument->Received(), "\x10");
}

TEST_F(WzCommandsCancelTest, TheLineEndQueryCutByACancelLeavesItsAnswerOwed)
{
    {
        const wz::CCancelScope job(&m_Job);
        EXPECT_FALSE(m_Engine.SetLineMode(false, true));
        ASSERT_TRUE(m_Job.IsRaised());
        EXPECT_TRUE(m_Engine.OwesAnswer());
    }
    std::wstring next;
    EXPECT_TRUE(m_Engine.QueryIdentification(next, kCommandTimeoutMs));
    EXPECT_EQ(next, kIdentification);
    EXPECT_EQ(m_pInstrument->Received(), "\x10"
                                         "EC?\r\x10@ID@\r");
}

// A job whose cancel cut an exchange leaves what is owed with the port as it lets the line go, so that
// the next job's engine on the same line takes it in first and meets none of it as its own answer. Here
// the answer comes 300 ms late; a second engine stands for the next job.
TEST_F(WzCommandsCancelTest, WhatACutExchangeOwesStaysWithThePortForTheNextEngine)
{
    m_pInstrument->SetFaults(Trickling(300));
    {
        const wz::CCancelScope job(&m_Job);
        std::wstring answer;
        EXPECT_FALSE(m_Engine.QueryIdentification(answer, kCommandTimeoutMs));
        ASSERT_TRUE(m_Job.IsRaised());
        EXPECT_TRUE(m_Engine.OwesAnswer());
        m_Engine.KeepWithPort();
        EXPECT_FALSE(m_Engine.OwesAnswer());
    }
    Device::CWzCommands nextJob{&m_Port};
    EXPECT_TRUE(nextJob.DoubtsAnswer()) << "the next engine knows of the late answer";
    nextJob.SetLineMode(false, false);
    std::wstring next;
    EXPECT_TRUE(nextJob.QueryIdentification(next, kCommandTimeoutMs));
    EXPECT_EQ(next, kIdentification);
    EXPECT_EQ(m_pInstrument->Received(), "\x10@ID@\r\x10@ID@\r");
}

} // namespace
