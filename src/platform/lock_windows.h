// SPDX-License-Identifier: MIT
// The recursive lock on Windows: a critical section. Included by
// platform/platform.h only.
#ifndef QEB_PLATFORM_LOCK_WINDOWS_H
#define QEB_PLATFORM_LOCK_WINDOWS_H

#include <windows.h>

namespace qeb {
namespace platform {

QEB_RAW_LOCK_BEGIN
using Lock = CRITICAL_SECTION;

inline void CreateLock(Lock &lock) { InitializeCriticalSection(&lock); }
inline void EnterLock(Lock &lock) { EnterCriticalSection(&lock); }
// Its owner, as the critical section records it.
inline bool HeldByAnotherThread(Lock &lock)
{
    const HANDLE owner = *static_cast<volatile HANDLE *>(&lock.OwningThread);
    return owner && reinterpret_cast<DWORD_PTR>(owner) != GetCurrentThreadId();
}
inline void LeaveLock(Lock &lock) { LeaveCriticalSection(&lock); }
inline void DeleteLock(Lock &lock) { DeleteCriticalSection(&lock); }
QEB_RAW_LOCK_END

} // namespace platform
} // namespace qeb

#endif // QEB_PLATFORM_LOCK_WINDOWS_H
