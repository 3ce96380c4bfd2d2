// Manual-reset events that every process of the same user can open by name.
//
// All events of a user live in one small shared-memory table ("/wzlink-events-<uid>", mode 0600, owned
// by the user; a table that another user could write is refused). Each event is a slot with a name and
// a flag; one generation word, a futex, wakes every waiter when any event is set, so a waiter can wait
// for several events at once. Waits run in short slices and also end on the process-wide cancel
// signal.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

namespace StreamIO
{

class CSharedEvent
{
public:
    static constexpr uint32_t kWaitForever = 0xFFFFFFFFu;
    static constexpr size_t kMaxNameLength = 31;

    // Opens the event of that name, creating it (not set) when no process has it yet. The event is
    // unusable (IsValid false) when the table cannot be opened or is full.
    explicit CSharedEvent(const std::string& name);
    CSharedEvent(const CSharedEvent&) = delete;
    CSharedEvent& operator=(const CSharedEvent&) = delete;

    bool IsValid() const { return m_pFlag != nullptr; }
    void Set();
    void Reset();
    bool IsSet() const;

    // Waits until one of the events is set, ms milliseconds pass (kWaitForever = no limit) or the
    // cancel signal is raised. Returns the position of the first set event in the given order, or -1.
    // Invalid events are never set.
    static int WaitAny(const CSharedEvent* const* events, size_t count, uint32_t ms);

private:
    std::atomic<uint32_t>* m_pFlag = nullptr;
};

// Gives the table a suffix ("/wzlink-events-<uid>-<scope>") for events opened afterwards, so that test
// programs running at the same time do not see each other's events. Letters, digits, '-' and '_' only;
// an empty scope is the user's own table.
bool SetSharedEventScope(const std::string& scope);
// Removes the shared-memory object of a scope's table; processes that mapped it keep their mapping.
void RemoveSharedEventScope(const std::string& scope);

} // namespace StreamIO
