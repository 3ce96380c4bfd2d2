// An answer longer than the caller's buffer, through the exports of the real shared library, against a
// simulated Durovan 3 on a pseudo-terminal and on TCP: WZ_SendCMD returns the answer's full length with
// the copy cut to the buffer, and nothing of the answer is left for the next WZ_Read or WZ_SendCMD.
#include "wzlink.h"

#include "tests/library/faults/ServedInstrument.h"
#include "tests/support/PortFolder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

namespace
{

using wztest::ETransport;

constexpr uint32_t kConnectTimeoutMs = 5000;
constexpr int32_t kCommandTimeoutMs = 2000;
// Long enough for the rest of an answer left unread to have arrived.
constexpr int32_t kReadTimeoutMs = 150;

class LongAnswer : public ::testing::TestWithParam<ETransport>
{
protected:
    wztest::CScopedPortFolder m_Folder;
};

TEST_P(LongAnswer, TheFullLengthComesBackAndNothingOfTheAnswerIsLeft)
{
    wztest::CServedInstrument served(GetParam(), m_Folder.Path());
    const uint32_t handle = served.Connect(kConnectTimeoutMs);
    ASSERT_NE(handle, 0u);

    char whole[256] = {};
    const int32_t length = WZ_SendCMD(handle, "@ID@", whole, sizeof whole, kCommandTimeoutMs);
    ASSERT_EQ(length, 71) << whole; // the Durovan 3's eight identification fields
    const std::string answer(whole);

    // Far below, just below, exactly at and above the answer's length.
    for (uint32_t size : {2u, 8u, 40u, 70u, 71u, 72u, 73u, 256u})
    {
        SCOPED_TRACE(size);
        std::vector<char> buffer(size, '#');
        EXPECT_EQ(WZ_SendCMD(handle, "@ID@", buffer.data(), size, kCommandTimeoutMs), length);
        EXPECT_EQ(std::string(buffer.data()), answer.substr(0, std::min<size_t>(size - 1, answer.size())));

        char rest[128];
        EXPECT_EQ(WZ_Read(handle, rest, sizeof rest, kReadTimeoutMs), 0) << "the answer's rest was left unread";
        std::fill(std::begin(whole), std::end(whole), '\0');
        EXPECT_EQ(WZ_SendCMD(handle, "@ID@", whole, sizeof whole, kCommandTimeoutMs), length);
        EXPECT_EQ(std::string(whole), answer);
    }
    EXPECT_EQ(WZ_DisconnectDevice(handle), 1);
}

INSTANTIATE_TEST_SUITE_P(Transports, LongAnswer, ::testing::Values(ETransport::Pty, ETransport::Tcp),
                         [](const ::testing::TestParamInfo<ETransport>& info)
                         { return info.param == ETransport::Pty ? "Pty" : "Tcp"; });

} // namespace
