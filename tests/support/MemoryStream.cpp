/*
 * Backs CIoStream with a byte vector and a 64-bit position that may lie past the end. Reads stop
 * at the end, and writes grow the vector. The test settings (fail offset, write limit,
 * seekability) change what Read, Write and the position calls return. Reopen rewinds without
 * touching the bytes.
 */
#include "tests/support/MemoryStream.h"

#include <algorithm>
#include <cstring>

namespace wztest
{

using namespace StreamIO;

CMemoryStream::CMemoryStream(std::vector<uint8_t> bytes, const wchar_t* name)
    : CIoStream(name), m_Bytes(std::move(bytes))
{
    m_nOpenFlags = ofReadWrite;
}

CMemoryStream::~CMemoryStream()
{
    Close();
}

bool CMemoryStream::Reopen()
{
    m_bOpen = true;
    m_nPosition = 0;
    ClearError();
    return true;
}

void CMemoryStream::CloseOrThrow()
{
    m_bOpen = false;
    ClearError();
}

uint32_t CMemoryStream::Read(void* buffer, uint32_t count)
{
    if (!m_bOpen) Raise(errInvalidHandle);
    ClearError();
    m_nLargestRead = std::max(m_nLargestRead, count);
    // Checked before copying, so a faulting read moves nothing. With fail offset 10 and position
    // 8, a read of 2 passes and a read of 3 raises.
    if (m_nPosition + count > m_nFailAt) Raise(errReadFault);
    // After a Seek past the end, left is 0.
    const uint64_t left = m_nPosition < m_Bytes.size() ? m_Bytes.size() - m_nPosition : 0;
    const uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(left, count));
    if (n > 0) std::memcpy(buffer, m_Bytes.data() + m_nPosition, n);
    m_nPosition += n;
    // Only a nonzero request that gets nothing sets errHandleEof; a zero-count read does not.
    if (n == 0 && count > 0) SetError(errHandleEof);
    return n;
}

uint32_t CMemoryStream::Write(const void* buffer, uint32_t count)
{
    if (!m_bOpen) Raise(errInvalidHandle);
    ClearError();
    if (m_nPosition + count > m_nFailAt) Raise(errWriteFault);
    const uint32_t n = std::min(count, m_nWriteLimit);
    // A write past the end zero-fills the gap through resize.
    if (m_nPosition + n > m_Bytes.size()) m_Bytes.resize(m_nPosition + n);
    if (n > 0) std::memcpy(m_Bytes.data() + m_nPosition, buffer, n);
    m_nPosition += n;
    // Returns less than count when the write limit cut it short.
    return n;
}

uint32_t CMemoryStream::GetLength()
{
    return m_bSeekable ? static_cast<uint32_t>(m_Bytes.size()) : 0;
}

uint32_t CMemoryStream::GetPosition()
{
    return m_bSeekable ? static_cast<uint32_t>(m_nPosition) : 0;
}

uint32_t CMemoryStream::Seek(int32_t distance, int origin)
{
    if (!m_bSeekable) return 0;
    int64_t base = 0;
    switch (origin)
    {
    // Origins: 1 is the current position, 2 the start, 3 the end.
    case 1:
        base = static_cast<int64_t>(m_nPosition);
        break;
    case 2:
        base = 0;
        break;
    case 3:
        base = static_cast<int64_t>(m_Bytes.size());
        break;
    default:
        Raise(errSeek);
    }
    const int64_t target = base + distance;
    // Only a negative target raises; one past the end is allowed.
    if (target < 0) Raise(errInvalidParameter);
    m_nPosition = static_cast<uint64_t>(target);
    return static_cast<uint32_t>(m_nPosition);
}

uint32_t CMemoryStream::SeekTo(uint32_t position)
{
    if (!m_bSeekable) return 0;
    m_nPosition = position;
    return position;
}

void CMemoryStream::Truncate()
{
    // Only shrinks; a position past the end leaves the bytes unchanged.
    if (m_nPosition < m_Bytes.size()) m_Bytes.resize(m_nPosition);
}

} // namespace wztest
