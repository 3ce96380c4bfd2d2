// A seekable in-memory CIoStream for tests: a byte vector with a position, as a file stream would
// behave. Used as an update package, a firmware source or a transfer target.
#pragma once

#include "streamio/IoStream.h"

#include <cstdint>
#include <limits>
#include <vector>

namespace wztest
{

class CMemoryStream : public StreamIO::CIoStream
{
public:
    explicit CMemoryStream(std::vector<uint8_t> bytes = {}, const wchar_t* name = L"MEM:");
    ~CMemoryStream() override;

    bool Reopen() override;
    void CloseOrThrow() override;
    bool IsOpen() override { return m_bOpen; }
    uint32_t Read(void* buffer, uint32_t count) override;
    uint32_t Write(const void* buffer, uint32_t count) override;
    bool CanSeek() override { return m_bSeekable; }
    uint32_t GetLength() override;
    uint32_t GetPosition() override;
    uint32_t Seek(int32_t distance, int origin) override;
    uint32_t SeekTo(uint32_t position) override;
    void Truncate() override;

    const std::vector<uint8_t>& Bytes() const { return m_Bytes; }
    // Makes the stream behave like one that cannot seek (a port): no length, no position.
    void SetSeekable(bool seekable) { m_bSeekable = seekable; }
    // A read or write that would touch a byte at or past this offset raises errReadFault.
    void FailAtOffset(uint64_t offset) { m_nFailAt = offset; }
    // Largest count a single Write accepts; the rest is reported as not written.
    void LimitWrites(uint32_t maxCount) { m_nWriteLimit = maxCount; }
    // The largest count one Read was asked for: a reader that trusts a length reads (and has allocated)
    // all of it at once.
    uint32_t LargestRead() const { return m_nLargestRead; }

private:
    std::vector<uint8_t> m_Bytes;
    uint64_t m_nPosition = 0;
    uint64_t m_nFailAt = std::numeric_limits<uint64_t>::max();
    uint32_t m_nWriteLimit = std::numeric_limits<uint32_t>::max();
    uint32_t m_nLargestRead = 0;
    bool m_bOpen = true;
    bool m_bSeekable = true;
};

} // namespace wztest
