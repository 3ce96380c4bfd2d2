#include "streamio/hid/SharedEvent.h"

#include "util/Clock.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <linux/futex.h>
#include <map>
#include <mutex>
#include <sched.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace StreamIO
{
namespace
{

static_assert(std::atomic<uint32_t>::is_always_lock_free, "shared words must be address-free");

constexpr uint32_t kSlotFree = 0;
constexpr uint32_t kSlotClaiming = 1;
constexpr uint32_t kSlotReady = 2;
constexpr size_t kSlotCount = 32;
// A waiter looks at the cancel signal at least this often.
constexpr uint32_t kWaitSliceMs = 20;
// How long a slot that another process is naming may stay unnamed before it is passed over (that
// process died half-way).
constexpr int kClaimPatienceMs = 100;

// The shared layout. Zero-filled memory is a valid empty table, so whichever process extends the
// object first needs no further initialisation.
struct SSlot
{
    std::atomic<uint32_t> state;
    std::atomic<uint32_t> flag;
    char name[CSharedEvent::kMaxNameLength + 1];
};

struct STable
{
    std::atomic<uint32_t> generation; // the futex word: raised by every Set
    uint32_t reserved[15];
    SSlot slots[kSlotCount];
};

std::mutex g_TablesLock;
std::string g_strScope;
std::map<std::string, STable*> g_Tables; // mappings are kept for the process's life

bool IsScopeText(const std::string& scope)
{
    return std::all_of(scope.begin(), scope.end(),
                       [](char c)
                       { return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_'; }) &&
           scope.size() <= 64;
}

std::string TableName(const std::string& scope)
{
    std::string name = "/wzlink-events-" + std::to_string(geteuid());
    if (!scope.empty()) name += "-" + scope;
    return name;
}

STable* MapTable(const std::string& name)
{
    int fd = shm_open(name.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return nullptr;
    struct stat st = {};
    // Another user could have created the name first; such a table could be used to stop our waits.
    bool usable =
        fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == geteuid() && (st.st_mode & 0077) == 0;
    if (usable && static_cast<size_t>(st.st_size) < sizeof(STable))
        usable = ftruncate(fd, sizeof(STable)) == 0;
    void* memory =
        usable ? mmap(nullptr, sizeof(STable), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0) : MAP_FAILED;
    close(fd);
    return memory == MAP_FAILED ? nullptr : static_cast<STable*>(memory);
}

STable* CurrentTable()
{
    std::lock_guard guard(g_TablesLock);
    auto it = g_Tables.find(g_strScope);
    if (it != g_Tables.end()) return it->second;
    STable* table = MapTable(TableName(g_strScope));
    if (table != nullptr) g_Tables[g_strScope] = table;
    return table;
}

bool WaitForNamedSlot(SSlot& slot)
{
    for (int waited = 0; waited < kClaimPatienceMs; ++waited)
    {
        if (slot.state.load(std::memory_order_acquire) == kSlotReady) return true;
        usleep(1000);
    }
    return slot.state.load(std::memory_order_acquire) == kSlotReady;
}

std::atomic<uint32_t>* FindOrClaimSlot(STable& table, const std::string& name)
{
    for (SSlot& slot : table.slots)
    {
        uint32_t state = slot.state.load(std::memory_order_acquire);
        if (state == kSlotFree &&
            slot.state.compare_exchange_strong(state, kSlotClaiming, std::memory_order_acq_rel))
        {
            std::memset(slot.name, 0, sizeof slot.name);
            std::memcpy(slot.name, name.data(), name.size());
            slot.flag.store(0, std::memory_order_relaxed);
            slot.state.store(kSlotReady, std::memory_order_release);
            return &slot.flag;
        }
        // The slot is named, or another process is naming it right now.
        if (!WaitForNamedSlot(slot)) continue;
        if (std::strncmp(slot.name, name.c_str(), sizeof slot.name) == 0) return &slot.flag;
    }
    return nullptr;
}

STable* TableOfFlag(const std::atomic<uint32_t>* flag)
{
    // A flag lies inside a slot of exactly one mapped table.
    std::lock_guard guard(g_TablesLock);
    for (const auto& [scope, table] : g_Tables)
    {
        auto* begin = reinterpret_cast<const char*>(table);
        auto* at = reinterpret_cast<const char*>(flag);
        if (at >= begin && at < begin + sizeof(STable)) return table;
    }
    return nullptr;
}

uint32_t* FutexWord(std::atomic<uint32_t>& word)
{
    return reinterpret_cast<uint32_t*>(&word);
}

void WakeAll(std::atomic<uint32_t>& word)
{
    syscall(SYS_futex, FutexWord(word), FUTEX_WAKE, INT_MAX, nullptr, nullptr, 0);
}

void WaitWhileUnchanged(std::atomic<uint32_t>& word, uint32_t seen, uint32_t ms)
{
    timespec ts{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1'000'000L};
    // Spurious and EINTR returns are fine: the caller looks at the flags again.
    syscall(SYS_futex, FutexWord(word), FUTEX_WAIT, seen, &ts, nullptr, 0);
}

} // namespace

CSharedEvent::CSharedEvent(const std::string& name)
{
    if (name.empty() || name.size() > kMaxNameLength) return;
    if (STable* table = CurrentTable()) m_pFlag = FindOrClaimSlot(*table, name);
}

void CSharedEvent::Set()
{
    if (!m_pFlag) return;
    m_pFlag->store(1, std::memory_order_release);
    if (STable* table = TableOfFlag(m_pFlag))
    {
        table->generation.fetch_add(1, std::memory_order_acq_rel);
        WakeAll(table->generation);
    }
}

void CSharedEvent::Reset()
{
    if (m_pFlag) m_pFlag->store(0, std::memory_order_release);
}

bool CSharedEvent::IsSet() const
{
    return m_pFlag && m_pFlag->load(std::memory_order_acquire) != 0;
}

int CSharedEvent::WaitAny(const CSharedEvent* const* events, size_t count, uint32_t ms)
{
    STable* table = nullptr;
    for (size_t i = 0; i < count && table == nullptr; ++i)
        if (events[i]->IsValid()) table = TableOfFlag(events[i]->m_pFlag);
    if (table == nullptr) return -1; // nothing could ever be set

    using namespace std::chrono;
    const auto start = steady_clock::now();
    for (;;)
    {
        const uint32_t seen = table->generation.load(std::memory_order_acquire);
        for (size_t i = 0; i < count; ++i)
            if (events[i]->IsSet()) return static_cast<int>(i);
        if (wz::IsCancelRaised()) return -1;
        uint32_t slice = kWaitSliceMs;
        if (ms != kWaitForever)
        {
            const auto elapsed = duration_cast<milliseconds>(steady_clock::now() - start).count();
            if (elapsed >= static_cast<long long>(ms)) return -1;
            slice = std::min<uint32_t>(slice, ms - static_cast<uint32_t>(elapsed));
        }
        WaitWhileUnchanged(table->generation, seen, slice);
    }
}

bool SetSharedEventScope(const std::string& scope)
{
    if (!IsScopeText(scope)) return false;
    std::lock_guard guard(g_TablesLock);
    g_strScope = scope;
    return true;
}

void RemoveSharedEventScope(const std::string& scope)
{
    if (IsScopeText(scope) && !scope.empty()) shm_unlink(TableName(scope).c_str());
}

} // namespace StreamIO
