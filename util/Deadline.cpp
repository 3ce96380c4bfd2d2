#include "util/Deadline.h"

#include <algorithm>
#include <climits>

namespace wz
{
namespace
{

// Far beyond any time-out a caller can mean (about 31 years), and far from the clock's overflow.
constexpr int64_t kLongestMs = int64_t(1) << 40;

} // namespace

CDeadline::CDeadline(int64_t ms)
    : m_bUnlimited(ms < 0), m_End(std::chrono::steady_clock::now() +
                                  std::chrono::milliseconds(std::clamp<int64_t>(ms, 0, kLongestMs)))
{
}

int CDeadline::RemainingMs() const
{
    if (m_bUnlimited) return -1;
    using namespace std::chrono;
    const int64_t leftUs = duration_cast<microseconds>(m_End - steady_clock::now()).count();
    if (leftUs <= 0) return 0;
    const int64_t leftMs = (leftUs + 999) / 1000;
    return leftMs > INT_MAX ? INT_MAX : static_cast<int>(leftMs);
}

} // namespace wz
