// The plain client's I/O: the shortest correct loop a host would write on blocking descriptors, a write
// and then reads that wait on the descriptor, nothing else. Each wait is bounded by the descriptor
// itself (SO_RCVTIMEO and SO_SNDTIMEO on a socket, VTIME on a terminal), so no call is added for it.
#include "bench/BenchSupport.h"

#include <algorithm>
#include <arpa/inet.h>
#include <array>
#include <cerrno>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <termios.h>
#include <unistd.h>
#include <vector>

namespace wzbench
{

int PlainConnect(const SPlace& place)
{
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(place.nPort);
    inet_pton(AF_INET, place.strAddress.c_str(), &a.sin_addr);
    const int one = 1;
    const timeval wait{kPlainWaitMs / 1000, 0};
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &wait, sizeof wait);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
    {
        close(fd);
        return -1;
    }
    return fd;
}

int PlainOpenTty(const SPlace& place, speed_t speed)
{
    const int fd = open(place.strAddress.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return -1;
    termios t{};
    tcgetattr(fd, &t);
    cfmakeraw(&t);
    cfsetspeed(&t, speed);
    // A read returns as soon as a byte is there, and with nothing after the wait (in tenths of a second).
    t.c_cc[VMIN] = 0;
    t.c_cc[VTIME] = kPlainWaitMs / 100;
    tcsetattr(fd, TCSANOW, &t);
    return fd;
}

bool PlainSend(int fd, const void* bytes, size_t count)
{
    const char* at = static_cast<const char*>(bytes);
    while (count > 0)
    {
        const ssize_t n = write(fd, at, count);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        at += n;
        count -= static_cast<size_t>(n);
    }
    return true;
}

bool PlainSend(int fd, const std::string& bytes)
{
    return PlainSend(fd, bytes.data(), bytes.size());
}

bool PlainSendParts(int fd, std::initializer_list<SPart> parts)
{
    std::vector<iovec> left;
    for (const SPart& part : parts)
        if (part.count > 0) left.push_back({const_cast<void*>(part.bytes), part.count});
    for (size_t first = 0; first < left.size();)
    {
        const ssize_t n = writev(fd, left.data() + first, static_cast<int>(left.size() - first));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        // Past the parts that went out whole, into the one that went out in part.
        for (size_t done = static_cast<size_t>(n); done > 0;)
        {
            iovec& part = left[first];
            const size_t taken = std::min(done, part.iov_len);
            part.iov_base = static_cast<char*>(part.iov_base) + taken;
            part.iov_len -= taken;
            done -= taken;
            if (part.iov_len == 0) ++first;
        }
    }
    return true;
}

bool PlainReceive(int fd, void* bytes, size_t count)
{
    char* at = static_cast<char*>(bytes);
    while (count > 0)
    {
        const ssize_t n = read(fd, at, count);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false; // closed, or nothing within the wait
        at += n;
        count -= static_cast<size_t>(n);
    }
    return true;
}

std::string PlainReceiveUntil(int fd, const std::string& ending)
{
    std::string bytes;
    char block[512];
    while (!bytes.ends_with(ending))
    {
        const ssize_t n = read(fd, block, sizeof block);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return {};
        bytes.append(block, static_cast<size_t>(n));
    }
    return bytes;
}

bool PlainAnnounce(int fd, const std::string& command, int pauseMs)
{
    char reply = 0;
    if (!PlainSend(fd, "\x10", 1)) return false;
    if (pauseMs > 0) poll(nullptr, 0, pauseMs);
    return PlainReceive(fd, &reply, 1) && PlainSend(fd, command + "\r");
}

std::string PlainTextCommand(int fd, const std::string& command, const std::string& ending, int pauseMs)
{
    if (!PlainAnnounce(fd, command, pauseMs)) return {};
    return PlainReceiveUntil(fd, ending);
}

bool PlainStatusOk(int fd)
{
    uint8_t status = 0xFF;
    return PlainReceive(fd, &status, 1) && status == 0;
}

bool PlainSendChecked(int fd, const std::vector<uint8_t>& head, const uint8_t* data, size_t count, bool crc32)
{
    uint8_t check[4];
    PutLe(check, crc32 ? Crc32(data, count) : Crc16(data, count), crc32 ? 4 : 2);
    return PlainSendParts(fd, {{head.data(), head.size()}, {data, count}, {check, crc32 ? 4u : 2u}}) &&
           PlainStatusOk(fd);
}

bool PlainFirmwareWhole(int fd, const uint8_t* data, uint32_t count, bool crc32)
{
    std::vector<uint8_t> head = {0xC6, 0xF8, 0x01, 0x01, 0, 0, 0, 0};
    PutLe(head.data() + 4, count, 4);
    return PlainSendChecked(fd, head, data, count, crc32);
}

bool PlainFirmwareChunked(int fd, const uint8_t* data, uint32_t count, uint32_t chunkBytes)
{
    uint8_t head[11] = {0xC9, 0xF8, 0x01, 0x01};
    PutLe(head + 4, count, 4);
    PutLe(head + 8, chunkBytes, 3);
    if (!PlainSend(fd, head, sizeof head)) return false;
    for (uint32_t at = 0; at < count; at += chunkBytes)
        if (!PlainSendChecked(fd, {}, data + at, std::min(chunkBytes, count - at), true)) return false;
    return true;
}

SPlainFd::~SPlainFd()
{
    if (fd >= 0) close(fd);
}

namespace
{

// A byte at a time from a table, as any client worth measuring against computes a CRC: the bit-by-bit
// loop costs milliseconds on a transfer's megabytes and would put them on the plain side alone.
template <typename T> std::array<T, 256> ReflectedTable(T polynomial)
{
    std::array<T, 256> table{};
    for (uint32_t i = 0; i < 256; ++i)
    {
        T c = static_cast<T>(i);
        for (int bit = 0; bit < 8; ++bit)
            c = (c & 1) ? static_cast<T>((c >> 1) ^ polynomial) : static_cast<T>(c >> 1);
        table[i] = c;
    }
    return table;
}

} // namespace

uint16_t Crc16(const uint8_t* data, size_t count)
{
    // The reflected polynomial 0x8005.
    static const std::array<uint16_t, 256> table = ReflectedTable<uint16_t>(0xA001);
    uint16_t crc = 0;
    for (size_t i = 0; i < count; ++i)
        crc = static_cast<uint16_t>(table[(crc ^ data[i]) & 0xFF] ^ (crc >> 8));
    return crc;
}

uint32_t Crc32(const uint8_t* data, size_t count)
{
    static const std::array<uint32_t, 256> table = ReflectedTable<uint32_t>(0xEDB88320u);
    uint32_t crc = 0xFFFFFFFFu;
    for (size_t i = 0; i < count; ++i)
        crc = table[(crc ^ data[i]) & 0xFF] ^ (crc >> 8);
    return ~crc;
}

void PutLe(uint8_t* at, uint32_t value, int bytes)
{
    for (int i = 0; i < bytes; ++i)
        at[i] = static_cast<uint8_t>(value >> (8 * i));
}

} // namespace wzbench
