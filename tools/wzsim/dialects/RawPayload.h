// A follow-up exchange that takes a fixed number of raw bytes (a payload written behind a frame with
// no length of its own) and then hands them to a function that answers them.
#pragma once

#include "tools/wzsim/Instrument.h"

#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace wzsim
{

class CRawPayload final : public IExchange
{
public:
    using Done = std::function<void(CInstrument& instrument, std::string payload)>;

    // start: bytes of the payload that already came (inside the frame that announced it).
    CRawPayload(size_t length, std::string start, Done done)
        : m_nLength(length), m_strBytes(std::move(start)), m_Done(std::move(done))
    {
    }

    size_t Feed(CInstrument& instrument, std::string_view input) override
    {
        const size_t take = std::min(input.size(), m_nLength - std::min(m_nLength, m_strBytes.size()));
        m_strBytes.append(input.substr(0, take));
        if (m_strBytes.size() >= m_nLength && !m_bFinished)
        {
            m_bFinished = true;
            m_Done(instrument, std::move(m_strBytes));
        }
        return take;
    }
    bool IsFinished() const override { return m_bFinished; }

    // Starts the follow-up at once when the payload is already complete.
    static void Expect(CInstrument& instrument, size_t length, std::string start, Done done)
    {
        if (start.size() >= length) return done(instrument, std::move(start));
        instrument.Continue(std::make_unique<CRawPayload>(length, std::move(start), std::move(done)));
    }

private:
    size_t m_nLength;
    std::string m_strBytes;
    Done m_Done;
    bool m_bFinished = false;
};

} // namespace wzsim
