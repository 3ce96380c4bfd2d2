/*
 * Hands held bytes out in arrival order; emptying the buffer resets both indices to 0 for the next
 * fill.
 */
#include "streamio/ReadAhead.h"

#include <algorithm>
#include <cstring>

namespace StreamIO
{

size_t CReadAhead::Take(void* buffer, size_t count)
{
    const size_t n = std::min(count, Count());
    if (n == 0) return 0;
    std::memcpy(buffer, m_aBytes + m_nBegin, n);
    m_nBegin += n;
    if (m_nBegin == m_nEnd) Clear();
    return n;
}

} // namespace StreamIO
