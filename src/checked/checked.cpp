// SPDX-License-Identifier: MIT
// The checked build's reports and the poisoned storage of destroyed
// registries (see checked.h). Compiled only with QEB_CHECKED.
#include "checked/checked.h"

#include "registry/registry.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

#if defined(_WIN32)
#include <windows.h>
#else
#include <unistd.h>
#endif

namespace qeb {
namespace checked {

// The live registries in the order they were created, and how many
// registries Finalize has let go of. Read by the gdb extension
// (tools/gdb/qeb.py), which is why they have these plain names.
RegistryLink *g_pLiveRegistries = nullptr;
unsigned long g_finalizedRegistries = 0;

// Where a registry's IQEB part lies within it; the same for every registry.
std::ptrdiff_t g_iqebOffset = 0;

namespace {

// Never deleted: the unload report runs while the module's other objects
// are being destroyed.
platform::Lock &ListLock()
{
    static platform::Lock *const lock = [] {
        static platform::Lock storage;
        platform::CreateLock(storage);
        return &storage;
    }();
    return *lock;
}

// One report: "qeb: " and the text, cut short with "..." if it does not fit,
// written at once as one line.
class Line {
public:
    Line() { *this << "qeb: "; }

    Line &operator<<(const char *text)
    {
        while (*text && m_length < kCapacity)
            m_text[m_length++] = *text++;
        return *this;
    }

    // value in base 10 or 16, at least width digits.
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

    // {xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx}, upper case.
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
        (void)written; // nowhere left to report a failed report
#endif
    }

private:
    static constexpr std::size_t kCapacity = 4000;
    char m_text[kCapacity + 2];
    std::size_t m_length = 0;
};

// After a report of a fault: stop in the debugger if there is one, then end
// the process as abort() does.
[[noreturn]] void Abort()
{
#if defined(_WIN32)
    // abort() ends the process through ExitProcess, whose detach
    // notifications run the module's exit list, and with it more code on the
    // faulty registry. TerminateProcess ends it at once, with abort()'s exit
    // code.
    if (IsDebuggerPresent())
        DebugBreak();
    TerminateProcess(GetCurrentProcess(), 3);
#endif
    std::abort();
}

} // namespace

// The registry's insides, for the reports.
struct RegistryAccess {
    // Those of its holders, without the ones it holds on itself in a call.
    static long References(CQEB *registry)
    {
        return platform::AtomicRead(registry->m_lRefCount) - platform::AtomicRead(registry->m_lOwnReferences);
    }

    // "registry 0x... (IQEB 0x...) held by N references, M entries: {key} 0x..., ..."
    static void Describe(Line &line, CQEB *registry, long references)
    {
        platform::LockGuard guard(registry->m_lock.lock);
        const std::size_t entries = registry->m_entries.size();
        line << "registry ";
        line.Address(registry) << " (IQEB ";
        line.Address(static_cast<IQEB *>(registry)) << ") held by ";
        line.Number(references) << (references == 1 ? " reference, " : " references, ");
        line.Number(static_cast<long>(entries)) << (entries == 1 ? " entry" : " entries");
        const char *separator = ": ";
        for (const auto &entry : registry->m_entries) {
            line << separator;
            line.Key(entry.first) << " ";
            line.Address(entry.second.Get());
            separator = ", ";
        }
    }
};

RegistryLink::RegistryLink(CQEB *registry) noexcept : m_pRegistry(registry), m_pPrevious(nullptr), m_pNext(nullptr)
{
    g_iqebOffset = reinterpret_cast<char *>(static_cast<IQEB *>(registry)) - reinterpret_cast<char *>(registry);
    platform::LockGuard guard(ListLock());
    RegistryLink **end = &g_pLiveRegistries;
    while (*end) {
        m_pPrevious = *end;
        end = &(*end)->m_pNext;
    }
    *end = this;
}

RegistryLink::~RegistryLink()
{
    platform::LockGuard guard(ListLock());
    (m_pPrevious ? m_pPrevious->m_pNext : g_pLiveRegistries) = m_pNext;
    if (m_pNext)
        m_pNext->m_pPrevious = m_pPrevious;
}

void NoteFinalized() noexcept { ++g_finalizedRegistries; }

void ReportHeldAtFinalize(IQEB *iqeb) noexcept
{
    CQEB *registry = static_cast<CQEB *>(iqeb);
    // The module's reference, which Finalize took out of the slot, still
    // holds the registry; the others are what Finalize leaves behind.
    const long others = RegistryAccess::References(registry) - 1;
    if (others <= 0)
        return;
    Line line;
    line << "Finalize left ";
    RegistryAccess::Describe(line, registry, others);
    line.Write();
}

void ReportHeldAtUnload() noexcept
{
    platform::LockGuard guard(ListLock());
    for (RegistryLink *link = g_pLiveRegistries; link; link = link->m_pNext) {
        Line line;
        line << "unload left ";
        RegistryAccess::Describe(line, link->m_pRegistry, RegistryAccess::References(link->m_pRegistry));
        line.Write();
    }
}

void ReportReleaseBelowZero(const CYPUnknown *object, long count) noexcept
{
    Line line;
    line << "Release took object ";
    line.Address(object) << " below zero references (count ";
    line.Number(count) << "); aborting";
    line.Write();
    Abort();
}

namespace {

const char *const kOperations[] = {"QueryInterface", "AddRef", "Release", "RegisterObject", "UnregisterObject",
                                   "QueryObject"};
constexpr int kSlots = sizeof kOperations / sizeof kOperations[0];
constexpr int kIdentityTable = 0, kIqebTable = 1;

[[noreturn]] void ReportCallOnDestroyed(int table, int slot, char *self)
{
    char *const registry = table == kIdentityTable ? self : self - g_iqebOffset;
    Line line;
    // Beyond Release, the identity's table holds the destructors.
    line << (table == kIdentityTable && slot > 2 ? "destructor" : kOperations[slot]) << " called on destroyed registry ";
    line.Address(registry) << " (IQEB ";
    line.Address(registry + g_iqebOffset) << ") through ";
    line.Address(self) << "; aborting";
    line.Write();
    Abort();
}

// Each slot of a destroyed registry's tables: the object pointer arrives
// where every operation receives it, and the trap never returns, so the
// other arguments do not matter.
template <int Table, int Slot>
void STDMETHODCALLTYPE Trap(void *self)
{
    ReportCallOnDestroyed(Table, Slot, static_cast<char *>(self));
}

using AnySlot = void (*)(void);

} // namespace

// The tables a destroyed registry's table pointers are set to: the first for
// its identity (the inner unknown), the second for its IQEB part. The gdb
// extension knows a destroyed registry by them.
extern const AnySlot g_destroyedRegistryTables[2][kSlots];
const AnySlot g_destroyedRegistryTables[2][kSlots] = {
    {reinterpret_cast<AnySlot>(&Trap<kIdentityTable, 0>), reinterpret_cast<AnySlot>(&Trap<kIdentityTable, 1>),
     reinterpret_cast<AnySlot>(&Trap<kIdentityTable, 2>), reinterpret_cast<AnySlot>(&Trap<kIdentityTable, 3>),
     reinterpret_cast<AnySlot>(&Trap<kIdentityTable, 4>), reinterpret_cast<AnySlot>(&Trap<kIdentityTable, 5>)},
    {reinterpret_cast<AnySlot>(&Trap<kIqebTable, 0>), reinterpret_cast<AnySlot>(&Trap<kIqebTable, 1>),
     reinterpret_cast<AnySlot>(&Trap<kIqebTable, 2>), reinterpret_cast<AnySlot>(&Trap<kIqebTable, 3>),
     reinterpret_cast<AnySlot>(&Trap<kIqebTable, 4>), reinterpret_cast<AnySlot>(&Trap<kIqebTable, 5>)},
};

void PoisonRegistryStorage(void *storage, std::size_t size) noexcept
{
    // 0xDD over everything, then the two table pointers: a call through
    // either lands in a trap instead of in freed memory.
    std::memset(storage, 0xDD, size);
    const AnySlot *identity = g_destroyedRegistryTables[kIdentityTable];
    const AnySlot *iqeb = g_destroyedRegistryTables[kIqebTable];
    std::memcpy(storage, &identity, sizeof identity);
    std::memcpy(static_cast<char *>(storage) + g_iqebOffset, &iqeb, sizeof iqeb);
}

} // namespace checked
} // namespace qeb
