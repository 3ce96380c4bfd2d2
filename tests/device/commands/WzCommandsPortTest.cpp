// The text dialect's long answers on a real serial stream: a simulated Durovan 3 on a pseudo-terminal,
// the engine on the port, time-out 0, with which every read of a serial port waits without limit. An
// answer line that runs past the buffer and then stops without the line end the engine waits for (none
// at all, or CR alone in CR LF mode) is dropped for at most 1000 ms; the port keeps its time-outs.
#include "device/commands/WzCommands.h"
#include "streamio/serial/Rs232Stream.h"
#include "tests/support/PortFolder.h"
#include "tools/wzsim/Instrument.h"
#include "tools/wzsim/Models.h"
#include "tools/wzsim/faults/Faults.h"
#include "tools/wzsim/transports/PtyServer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>

namespace
{

constexpr unsigned kComPort = 4;
constexpr int kCommandTimeoutMs = 2000;
// A call that has not returned after this long counts as hung: far beyond the 1000 ms of dropping.
constexpr auto kWatchdog = std::chrono::seconds(30);
const std::string kIdentification = "Durovan 3;B2;DU30-003-0417;03010204;1.4.2.0;2.0.1.3;en-GB;Europe/Vienna";

class WzCommandsPortTest : public ::testing::Test
{
protected:
    void Serve(bool crlf)
    {
        m_pServer.reset(); // it serves the instrument replaced here
        wzsim::SInstrumentOptions options;
        options.crlf = crlf;
        m_pInstrument = std::make_unique<wzsim::CInstrument>(*wzsim::FindModel(0), options);
        m_pServer = std::make_unique<wzsim::CPtyServer>(*m_pInstrument);
        m_pServer->LinkAs(m_Folder.Path(), kComPort);
        const StreamIO::SRs232Settings settings; // 9600 baud, 8 bits, no parity
        ASSERT_TRUE(m_Port.OpenPort(kComPort, StreamIO::ofReadWrite, &settings));
        m_Engine.SetLineMode(crlf, false);
    }

    // QueryText on a thread of its own; nothing when it hung, which dropping the line then ends (the
    // read it waits in fails), so that a hang fails the test rather than blocking the suite.
    std::optional<int> QueryUnlessHung(char* answer, int size, int timeoutMs)
    {
        std::packaged_task<int()> task([&] { return m_Engine.QueryText("@ID@", answer, size, timeoutMs); });
        std::future<int> result = task.get_future();
        std::thread thread(std::move(task));
        const bool returned = result.wait_for(kWatchdog) == std::future_status::ready;
        if (!returned) m_pServer->HangUp();
        thread.join();
        if (!returned) return std::nullopt;
        return result.get();
    }

    wztest::CScopedPortFolder m_Folder;
    std::unique_ptr<wzsim::CInstrument> m_pInstrument;
    std::unique_ptr<wzsim::CPtyServer> m_pServer;
    StreamIO::CRs232Stream m_Port;
    Device::CWzCommands m_Engine{&m_Port};
};

TEST_F(WzCommandsPortTest, AnAnswerThatStopsWithoutItsLineEndIsDroppedWithTimeOutZero)
{
    struct SCase
    {
        const char* what;
        bool crlf;
        const char* fault;
        int length;       // a line without LF is the answer whole, echo included
        const char* kept; // in a buffer of 8
    };
    const SCase cases[] = {
        {"CR mode, no line end", false, "unended", 71, "Durovan"},
        {"CR LF mode, no line end", true, "unended", 76, "@ID@ Du"},
        {"CR LF mode, CR alone", true, "cronly", 76, "@ID@ Du"},
    };
    for (const SCase& c : cases)
    {
        SCOPED_TRACE(c.what);
        Serve(c.crlf);
        wzsim::SFaults faults;
        ASSERT_TRUE(wzsim::ApplyFault(c.fault, faults));
        m_pInstrument->SetFaults(faults);

        char answer[8] = {};
        const std::optional<int> length = QueryUnlessHung(answer, sizeof answer, 0);
        ASSERT_TRUE(length) << "QueryText did not return";
        EXPECT_EQ(*length, c.length);
        EXPECT_STREQ(answer, c.kept);
        int readMs = 0, writeMs = 0;
        ASSERT_TRUE(m_Port.GetTimeouts(readMs, writeMs));
        EXPECT_EQ(readMs, -1) << "the port's read time-out is no limit again, as 0 set it";
        EXPECT_EQ(writeMs, 0);

        m_pInstrument->SetFaults({});
        char whole[256] = {};
        EXPECT_EQ(m_Engine.QueryText("@ID@", whole, sizeof whole, kCommandTimeoutMs),
                  static_cast<int>(kIdentification.size()));
        EXPECT_EQ(whole, kIdentification) << "the next exchange gets its own answer";
        m_Port.Close();
    }
}

} // namespace
