// The read-ahead of a byte stream: one read from the device takes everything that has already arrived
// (up to the buffer's size), so reading an answer byte by byte costs one system call, not one a byte.
//
// The bytes held here are still "in the stream": the owner counts them in its input count, drops them
// when it purges or closes, and every read hands them out before it asks the device. The class makes
// no platform call of its own: its owner passes the one non-blocking read it may make.
#pragma once

#include <cstddef>
#include <cstdint>
#include <sys/types.h>

namespace StreamIO
{

class CReadAhead
{
public:
    // The buffer's size. A read asking for at least this much goes straight into its caller's buffer.
    static constexpr size_t kCapacity = 4096;

    CReadAhead() = default;
    CReadAhead(const CReadAhead&) = delete;
    CReadAhead& operator=(const CReadAhead&) = delete;

    // Bytes held, not yet handed out.
    size_t Count() const { return m_nEnd - m_nBegin; }
    bool IsEmpty() const { return m_nBegin == m_nEnd; }
    void Clear() { m_nBegin = m_nEnd = 0; }

    // Hands out up to count held bytes; the number taken.
    size_t Take(void* buffer, size_t count);

    // One step of a read that wants count more bytes in buffer. Held bytes come first, and then the
    // device is not asked, so a read that the held bytes serve never waits. Without held bytes it makes
    // exactly one call of readNow(destination, size), a read that must not wait for more than has
    // arrived and returns as read(2) does: straight into buffer when count is at least kCapacity, else
    // into the read-ahead, of which the share for buffer is handed out. Returns the bytes put into
    // buffer, or readNow's own result when that was 0 or negative (errno is then as it left it).
    template <typename ReadNow> ssize_t Read(void* buffer, size_t count, ReadNow&& readNow)
    {
        if (count == 0) return 0;
        if (!IsEmpty()) return static_cast<ssize_t>(Take(buffer, count));
        if (count >= kCapacity) return readNow(buffer, count);
        const ssize_t n = readNow(m_aBytes, kCapacity);
        if (n <= 0) return n;
        m_nBegin = 0;
        m_nEnd = static_cast<size_t>(n) < kCapacity ? static_cast<size_t>(n) : kCapacity;
        return static_cast<ssize_t>(Take(buffer, count));
    }

private:
    size_t m_nBegin = 0;
    size_t m_nEnd = 0;
    uint8_t m_aBytes[kCapacity];
};

} // namespace StreamIO
