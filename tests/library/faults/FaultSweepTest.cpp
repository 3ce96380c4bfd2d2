// A fault at every byte of one "@ID@" exchange, through the five exported functions of the real shared
// library, against a simulated Durovan 3 on a pseudo-terminal and on TCP: at each byte position of
// either direction the line drops (a hang-up, or on TCP also a reset), the byte arrives changed, or a
// burst of noise arrives before it. Every call must end within its time-out and a small margin, nothing
// may crash, and after a disconnect and a new connect the next exchange must answer right.
#include "wzlink.h"

#include "tests/library/faults/ServedInstrument.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <ostream>
#include <string>
#include <unistd.h>
#include <vector>

namespace
{

using wzsim::SLineFault;
using wztest::CServedInstrument;
using wztest::ETransport;
using Clock = std::chrono::steady_clock;

constexpr int32_t kCommandTimeoutMs = 150;
// What a call may take beyond its time-out: the 5 ms pause before a command, scheduling on a busy machine.
constexpr int64_t kMarginMs = 250;
constexpr uint32_t kConnectTimeoutMs = 5000;
const std::string kSerial = "DU30-003-0417";

struct SCase
{
    ETransport eTransport;
    SLineFault::EDirection eDirection;
    SLineFault::EKind eKind;
    bool bReset; // TCP only: the connection is reset after nPosition answer bytes instead
    const char* szName;
};

void PrintTo(const SCase& c, std::ostream* os)
{
    *os << c.szName;
}

std::vector<SCase> Cases()
{
    std::vector<SCase> cases;
    for (auto transport : {ETransport::Pty, ETransport::Tcp})
    {
        for (auto direction : {SLineFault::EDirection::ToInstrument, SLineFault::EDirection::ToHost})
        {
            const bool in = direction == SLineFault::EDirection::ToInstrument;
            cases.push_back({transport, direction, SLineFault::EKind::Close, false,
                             in ? "DropSending" : "DropAnswering"});
            cases.push_back(
                {transport, direction, SLineFault::EKind::Change, false, in ? "ChangeSent" : "ChangeAnswer"});
            cases.push_back(
                {transport, direction, SLineFault::EKind::Noise, false, in ? "NoiseSent" : "NoiseAnswer"});
        }
    }
    cases.push_back(
        {ETransport::Tcp, SLineFault::EDirection::ToHost, SLineFault::EKind::Close, true, "ResetAnswering"});
    return cases;
}

class FaultSweep : public ::testing::TestWithParam<SCase>
{
protected:
    void SetUp() override
    {
        m_PortFolder =
            std::filesystem::path(WZ_TEST_BINARY_DIR) / ("faultsweep-ports-" + std::to_string(getpid()));
        std::filesystem::create_directories(m_PortFolder);
        setenv("WZLINK_PORTS", m_PortFolder.c_str(), 1);
        ASSERT_EQ(WZ_CheckCompatibility(WZ_INTERFACE_MAJOR, WZ_INTERFACE_MINOR), 0);
    }
    void TearDown() override
    {
        m_pServed.reset();
        std::filesystem::remove_all(m_PortFolder);
    }

    CServedInstrument& Served()
    {
        if (!m_pServed)
            m_pServed = std::make_unique<CServedInstrument>(GetParam().eTransport, m_PortFolder.string());
        return *m_pServed;
    }
    void Replace() { m_pServed.reset(); }

    uint32_t Connect() { return Served().Connect(kConnectTimeoutMs); }

    // One exchange under the fault; the line it dropped is replaced afterwards. True when the fault
    // struck: on a loaded machine the host may give up before a late answer reaches the fault's byte.
    bool ExchangeUnderFault(const SCase& c, uint32_t position)
    {
        const uint32_t handle = Connect();
        EXPECT_NE(handle, 0u) << "no connect before " << c.szName << " at byte " << position;
        if (handle == 0) return false;
        wzsim::SFaults faults;
        if (c.bReset)
            Served().Tcp()->SetNetFaults({.nResetAfterBytes = position});
        else
            faults.line = {c.eDirection, c.eKind, position};
        Served().Instrument().SetFaults(faults);

        char answer[256] = {};
        const auto start = Clock::now();
        WZ_SendCMD(handle, "@ID@", answer, sizeof answer, kCommandTimeoutMs);
        const auto spentMs =
            std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
        EXPECT_LE(spentMs, kCommandTimeoutMs + kMarginMs) << c.szName << " at byte " << position;
        char raw[64];
        WZ_Read(handle, raw, sizeof raw, 0);
        EXPECT_EQ(WZ_DisconnectDevice(handle), 1);
        const bool struck = c.bReset || Served().Instrument().LineFaultStruck();
        Replace();
        return struck;
    }

    // After the fault: a new connect and a clean exchange.
    void ExpectRecovered(const SCase& c, uint32_t position)
    {
        const uint32_t handle = Connect();
        ASSERT_NE(handle, 0u) << "no connect after " << c.szName << " at byte " << position;
        char answer[256] = {};
        EXPECT_GT(WZ_SendCMD(handle, "@ID@", answer, sizeof answer, 2000), 0)
            << "after " << c.szName << " at byte " << position;
        EXPECT_NE(std::string(answer).find(kSerial), std::string::npos) << answer;
        EXPECT_EQ(WZ_DisconnectDevice(handle), 1);
    }

    std::unique_ptr<CServedInstrument> m_pServed;
    std::filesystem::path m_PortFolder;
};

TEST_P(FaultSweep, EveryByteOfTheExchangeSurvivesTheFault)
{
    const SCase& c = GetParam();
    // The clean exchange's length in the fault's direction bounds the sweep: what the host sends, or the
    // reply byte, the answer line and its CR.
    size_t length = 0;
    {
        const uint32_t handle = Connect();
        ASSERT_NE(handle, 0u);
        Served().Instrument().ClearReceived();
        char answer[256] = {};
        ASSERT_GT(WZ_SendCMD(handle, "@ID@", answer, sizeof answer, 2000), 0);
        length = c.eDirection == SLineFault::EDirection::ToInstrument
                     ? Served().Instrument().Received().size()
                     : std::string(answer).size() + 2;
        EXPECT_EQ(WZ_DisconnectDevice(handle), 1);
        Replace();
    }
    ASSERT_GE(length, 6u);
    size_t struck = 0;
    for (uint32_t position = 0; position < length; ++position)
    {
        struck += ExchangeUnderFault(c, position);
        ExpectRecovered(c, position);
        if (HasFailure()) return; // one broken position says enough; the rest would repeat it
    }
    EXPECT_GE(struck, length / 2) << "the fault missed most bytes of the exchange: the sweep tested little";
}

INSTANTIATE_TEST_SUITE_P(Faults, FaultSweep, ::testing::ValuesIn(Cases()),
                         [](const ::testing::TestParamInfo<SCase>& info) {
                             return std::string(info.param.eTransport == ETransport::Pty ? "Pty" : "Tcp") +
                                    info.param.szName;
                         });

} // namespace

// Built outside the test folders, where GoogleTest's main target is not visible.
int main(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
