// SPDX-License-Identifier: MIT
// Shared inside src/checked/: reports, own locks, thread slots, loaded files.
#ifndef QEB_CHECKED_CHECKED_H
#define QEB_CHECKED_CHECKED_H

#include "checked/hooks.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#if defined(_WIN32)
#include <windows.h>
#else
#include <link.h>
#include <pthread.h>
#include <unistd.h>
#endif

namespace qeb {
namespace checked {

// Defined in calls.cpp and report.cpp.
extern std::atomic<std::ptrdiff_t> g_iqebOffset;  // of a registry's IQEB part
extern std::atomic<std::ptrdiff_t> g_watchOffset; // of its IQEBWatch part
extern RegistryLink *g_pLiveRegistries;

// Never deleted: the unload report runs late. Taken last, files after
// state, never across outside code. state: live registries, their tables
// and counts; files: loaded files and loader searches.
struct OwnLocks {
    platform::Lock state, files;
};
OwnLocks &Locks() noexcept;

// One report line, "qeb: " first, cut with "..." if too long, written at once.
class Line {
public:
    Line() { *this << "qeb: "; }

    Line &operator<<(const char *text)
    {
        while (*text && m_length < kCapacity)
            m_text[m_length++] = *text++;
        return *this;
    }

    Line &Digits(uintmax_t value, unsigned base, int width = 1, const char *digits = "0123456789abcdef")
    {
        char text[2 * sizeof value + 1];
        char *first = text + sizeof text - 1;
        *first = '\0';
        do {
            *--first = digits[value % base];
            value /= base;
        } while (value || text + sizeof text - 1 - first < width);
        return *this << first;
    }

    Line &Address(const void *pointer) { return *this << "0x", Digits(reinterpret_cast<uintptr_t>(pointer), 16); }

    Line &Number(long value)
    {
        if (value < 0)
            *this << "-";
        return Digits(value < 0 ? 0 - static_cast<uintmax_t>(value) : static_cast<uintmax_t>(value), 10);
    }

    Line &Key(const GUID &key)
    {
        const char *const upper = "0123456789ABCDEF";
        *this << "{";
        Digits(key.Data1, 16, 8, upper) << "-";
        Digits(key.Data2, 16, 4, upper) << "-";
        Digits(key.Data3, 16, 4, upper) << "-";
        for (int i = 0; i < 8; ++i) {
            if (i == 2)
                *this << "-";
            Digits(key.Data4[i], 16, 2, upper);
        }
        return *this << "}";
    }

    void Write()
    {
        if (m_length == kCapacity)
            std::memcpy(m_text + kCapacity - 3, "...", 3);
        m_text[m_length++] = '\n';
#if defined(_WIN32)
        m_text[m_length] = '\0';
        OutputDebugStringA(m_text);
        DWORD written = 0;
        WriteFile(GetStdHandle(STD_ERROR_HANDLE), m_text, static_cast<DWORD>(m_length), &written, nullptr);
#else
        const ssize_t written = write(STDERR_FILENO, m_text, m_length);
        (void)written; // nowhere to report a failed report
#endif
    }

private:
    static constexpr std::size_t kCapacity = 4000;
    char m_text[kCapacity + 2];
    std::size_t m_length = 0;
};

// Stops in a debugger if there is one, then ends as abort() does.
[[noreturn]] inline void Abort()
{
#if defined(_WIN32)
    // abort() would run the module's exit list on the faulty registry.
    if (IsDebuggerPresent())
        DebugBreak();
    TerminateProcess(GetCurrentProcess(), 3);
#endif
    std::abort();
}

// Not thread_local: lldb 14 misreads thread-local segments in core files.
// The system has few slots: DeleteSlots.
class ThreadPointer {
public:
    bool Make() noexcept
    {
#if defined(_WIN32)
        m_index = TlsAlloc();
        m_made = m_index != TLS_OUT_OF_INDEXES;
#else
        m_made = pthread_key_create(&m_key, nullptr) == 0;
#endif
        return m_made;
    }
    void Delete() noexcept
    {
        if (!m_made.exchange(false))
            return;
#if defined(_WIN32)
        TlsFree(m_index);
#else
        pthread_key_delete(m_key);
#endif
    }
    void *Get() const noexcept
    {
        if (!m_made.load(std::memory_order_relaxed))
            return nullptr;
#if defined(_WIN32)
        return TlsGetValue(m_index);
#else
        return pthread_getspecific(m_key);
#endif
    }
    void Set(void *value) noexcept
    {
        if (!m_made.load(std::memory_order_relaxed))
            return;
#if defined(_WIN32)
        TlsSetValue(m_index, value);
#else
        pthread_setspecific(m_key, value);
#endif
    }
    bool Made() const noexcept { return m_made.load(std::memory_order_relaxed); }

private:
    std::atomic<bool> m_made{false};
#if defined(_WIN32)
    DWORD m_index = 0;
#else
    pthread_key_t m_key{};
#endif
};

// A slot not made is reported once.
struct ThreadSlots {
    ThreadPointer entries, inside;

    ThreadSlots() noexcept;
};

// Deleted by DeleteSlots, the unload's last step.
ThreadSlots &Slots() noexcept;
void DeleteSlots() noexcept;

// Known by base, headers and name: a later file at the same place is another.
struct LoadedFile {
#if defined(_WIN32)
    HMODULE module;
#else
    ElfW(Addr) base;
    const ElfW(Phdr) *headers;
    mutable std::atomic<unsigned long long> foundAtUnloads;
#endif
    LoadedFile *next;
    char name[1]; // allocated in full with it
};

// The program stays loaded, so it matters as a caller only.
enum class Program { Left, Included };

// Null if in none; recorded on first sight.
const LoadedFile *FileOf(const void *address, Program program = Program::Left);
bool StillLoaded(const LoadedFile &file);
bool InThisModule(const void *address);

// Or aborts with a report; touches nothing of the object.
void RequireLoaded(IUnknown *object, const ObjectNote &note, const GUID &key, const char *call) noexcept;
void RequireSinkLoaded(const void *sink, const ObjectNote &note, unsigned long cookie, const char *call) noexcept;

// Under the state lock; null once destruction has begun.
RegistryState *LiveRegistry(const IQEB *iqeb) noexcept;

} // namespace checked
} // namespace qeb

#endif // QEB_CHECKED_CHECKED_H
