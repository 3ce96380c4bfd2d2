// A connect whose time-out runs out while its search is under way, through the exports of the real shared
// library, with a relay on the pseudo-terminal that notes every byte the library writes and when: once
// WZ_ConnectDevice has returned 0, the search writes nothing more to the instrument. The cut is in force
// before the call returns, so what a step of the search had written by then is all that ever goes out:
// the bytes the relay finds after the call returned must be none at all, also those of a step that was
// half done (the command after an acknowledged announcement, the next frame of a probe).
//
// Each row is a model whose search runs several exchanges and a fault that makes the search walk through
// them; its time-outs put the cut into different steps. Afterwards a connect to a sound instrument of the
// same model on another port stands for the job's end: the device thread runs it only after the abandoned
// search has ended.
//
// Then the connect after one abandoned on a slow instrument: it must find the instrument, and its first
// command must get its own answer.
#include "wzlink.h"

#include "tests/support/ParamName.h"
#include "tests/support/RelayedLine.h"
#include "tools/wzsim/Instrument.h"
#include "tools/wzsim/Models.h"
#include "tools/wzsim/faults/Faults.h"
#include "tools/wzsim/transports/Pty.h"
#include "tools/wzsim/transports/PtyServer.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

namespace
{

// Far more than the sound instrument's search and the end of the abandoned one take together.
constexpr uint32_t kFollowingMs = 15000;

struct SCutCase
{
    const char* szName;
    unsigned nModel;
    const char* szFault; // as wzsim's --fault reads it
    bool bSpareSetUp;
    std::vector<uint32_t> timeouts;
};

void PrintTo(const SCutCase& row, std::ostream* out)
{
    *out << row.szName;
}

class CutSearchTest : public ::testing::TestWithParam<SCutCase>
{
protected:
    void SetUp() override
    {
        setenv("WZLINK_PORTS", m_Ports.Path().c_str(), 1);
        ASSERT_EQ(WZ_CheckCompatibility(WZ_INTERFACE_MAJOR, WZ_INTERFACE_MINOR), 0);
    }

    wzsim::CPortFolder m_Ports;
};

TEST_P(CutSearchTest, NothingReachesTheInstrumentOnceTheConnectHasReturned)
{
    const SCutCase& row = GetParam();
    const wzsim::SModel& model = *wzsim::FindModel(row.nModel);
    wzsim::SFaults faults;
    ASSERT_TRUE(wzsim::ApplyFault(row.szFault, faults)) << row.szFault;
    faults.bSpareSetUp = row.bSpareSetUp;
    // Stands for the end of the abandoned search (see the file's comment).
    wzsim::CInstrument sound(model);
    wzsim::CPtyServer soundLine(sound);
    soundLine.LinkAs(m_Ports.Path(), 2);
    for (uint32_t timeoutMs : row.timeouts)
    {
        SCOPED_TRACE(testing::Message() << "time-out " << timeoutMs << " ms");
        wzsim::CInstrument instrument(model);
        instrument.SetFaults(faults);
        wzsim::CPtyServer line(instrument);
        wztest::CRelayedLine relay(line.SlavePath());
        relay.LinkAs(m_Ports.Path(), 1);

        ASSERT_EQ(WZ_ConnectDevice(static_cast<uint16_t>(row.nModel), WZ_INTERFACE_SERIAL, 0, 1, nullptr,
                                   timeoutMs),
                  0u);
        const size_t returned = relay.Mark();
        const uint32_t handle = WZ_ConnectDevice(static_cast<uint16_t>(row.nModel), WZ_INTERFACE_SERIAL, 0, 2,
                                                 nullptr, kFollowingMs);
        ASSERT_NE(handle, 0u) << "the abandoned search did not end";
        EXPECT_EQ(WZ_DisconnectDevice(handle), 1);
        const std::string sent = relay.Sent();
        EXPECT_EQ(sent.size(), returned) << "written after the connect returned (ms after its return):\n"
                                         << relay.DescribeSentFrom(returned) << "the search before:\n"
                                         << relay.DescribeSentFrom(0);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Rows, CutSearchTest,
    ::testing::Values(SCutCase{"LiveSlow", 17, "slow:2414", false, {1000, 2200, 3500, 6000}},
                      SCutCase{"LiveSilent", 17, "silent", false, {700, 2100, 4300, 6500}},
                      SCutCase{"TolvrikLiveSilent", 20, "silent", false, {150, 2300, 4300}},
                      SCutCase{"RurLiveLateReply", 21, "lateack:450", false, {200, 650, 1300}},
                      SCutCase{"Durovan3Slow", 0, "slow:1000", false, {30, 250, 700, 1400, 2000}},
                      SCutCase{"KettrinLateReply", 14, "lateack:500", false, {100, 300, 430}},
                      SCutCase{"LusoranSilent", 8, "silent", false, {100, 1200, 2100, 3000}}),
    [](const ::testing::TestParamInfo<SCutCase>& info) { return wztest::NameOf(info.param.szName); });

// A connect abandoned on a slow instrument, then one with a time-out that leaves the instrument time for
// every answer of its search: the second finds the instrument, and the first command's answer is its
// own, whatever the first search left on its way. The answer to compare with is a sound instrument's of
// the same model, on another port.
class NextConnectAfterCutTest : public ::testing::TestWithParam<uint32_t>
{
protected:
    void SetUp() override
    {
        setenv("WZLINK_PORTS", m_Ports.Path().c_str(), 1);
        ASSERT_EQ(WZ_CheckCompatibility(WZ_INTERFACE_MAJOR, WZ_INTERFACE_MINOR), 0);
    }

    static std::string Send(uint32_t handle, const char* command, int32_t timeoutMs)
    {
        char answer[256] = {};
        const int32_t length = WZ_SendCMD(handle, command, answer, sizeof answer, timeoutMs);
        return length > 0 ? std::string(answer) : "(" + std::to_string(length) + ")";
    }

    wzsim::CPortFolder m_Ports;
};

constexpr unsigned kSlowModel = 0; // Durovan 3
constexpr uint32_t kAbandonedMs = 300;
constexpr uint32_t kPatientMs = 8000;

TEST_P(NextConnectAfterCutTest, FindsTheInstrumentAndItsFirstAnswerIsItsOwn)
{
    const uint32_t delayMs = GetParam();
    const wzsim::SModel& model = *wzsim::FindModel(kSlowModel);
    wzsim::CInstrument sound(model);
    wzsim::CPtyServer soundLine(sound);
    soundLine.LinkAs(m_Ports.Path(), 2);
    const uint32_t reference = WZ_ConnectDevice(kSlowModel, WZ_INTERFACE_SERIAL, 0, 2, nullptr, kPatientMs);
    ASSERT_NE(reference, 0u);
    const std::string id = Send(reference, "ID", 2000);
    ASSERT_EQ(WZ_DisconnectDevice(reference), 1);

    wzsim::CInstrument instrument(model);
    wzsim::SFaults slow;
    slow.nDelayMs = delayMs;
    instrument.SetFaults(slow);
    wzsim::CPtyServer line(instrument);
    line.LinkAs(m_Ports.Path(), 1);
    ASSERT_EQ(WZ_ConnectDevice(kSlowModel, WZ_INTERFACE_SERIAL, 0, 1, nullptr, kAbandonedMs), 0u);
    const uint32_t handle = WZ_ConnectDevice(kSlowModel, WZ_INTERFACE_SERIAL, 0, 1, nullptr, kPatientMs);
    ASSERT_NE(handle, 0u) << "the connect behind the abandoned one missed the instrument";
    EXPECT_EQ(Send(handle, "ID", static_cast<int32_t>(kPatientMs)), id);
    EXPECT_EQ(WZ_DisconnectDevice(handle), 1);
}

INSTANTIATE_TEST_SUITE_P(Delays, NextConnectAfterCutTest, ::testing::Values(800u, 1000u, 1500u),
                         [](const ::testing::TestParamInfo<uint32_t>& info)
                         { return "Slow" + std::to_string(info.param) + "ms"; });

} // namespace
