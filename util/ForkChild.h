// Process-wide state in a forked child. fork() copies the whole memory but only the calling thread:
// the parent's other threads do not exist in the child, so a lock that one of them held, or that the
// fork handlers took to keep the state it guards whole, stays held for good, and a condition variable
// counts waiters that are gone. The child's one thread builds such objects afresh over the old ones,
// without running their destructors.
#pragma once

#include <new>

namespace wz
{

template <class T> void RenewInForkedChild(T& object)
{
    ::new (static_cast<void*>(&object)) T();
}

} // namespace wz
