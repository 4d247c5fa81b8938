// SPDX-License-Identifier: MIT
// The checked build (CMake option QEB_CHECKED): the module reports what a
// developer needs to find a leaked or over-released reference, or a call
// into a plugin that is gone. Each report is one line starting with "qeb: ",
// written to standard error and, on Windows, also through
// OutputDebugString:
//   - at Finalize and at unload, every registry still held, with its
//     references and the keys and objects still stored;
//   - a Release that takes an object below zero references, then abort;
//   - a call made on a destroyed registry, then abort: a destroyed
//     registry's storage is never freed but poisoned, and its tables are
//     replaced by tables of traps;
//   - a call about to be made into a stored object whose function table lay
//     in a library that has been unloaded since, then abort.
// The base, the registry and the module call in through the hooks of
// base/checked_hooks.h; this file stands above them and reads the registry
// it reports on. The ordinary build compiles none of this.
#include "base/checked_hooks.h"
#include "registry/registry.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>

#if defined(_WIN32)
#include <windows.h>
#else
#include <link.h>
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
// Stored by each registry's construction, read by the destruction of
// another on any thread.
std::atomic<std::ptrdiff_t> g_iqebOffset{0};

namespace {

// Never deleted: the unload report runs while the module's other objects
// are being destroyed. Always the last lock taken: a registry is created
// and destroyed inside calls of other registries, under their locks, so no
// registry's lock is entered while this one is held.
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

// The loaded files -------------------------------------------------------------

// A file is known by where it was loaded and, on Linux, by its program
// headers and its name too, so that another file loaded at the same place
// later does not pass for it. Kept for the life of the process, since the
// entries of every registry point to them; one for each file that ever held
// a stored object's table.
struct LoadedFile {
#if defined(_WIN32)
    HMODULE module;
#else
    ElfW(Addr) base;
    const ElfW(Phdr) *headers;
    // The loader's count of files unloaded so far when this file was last
    // found loaded: while the count is the same, it still is.
    mutable std::atomic<unsigned long long> foundAtUnloads;
#endif
    LoadedFile *next;
    char name[1]; // and the rest of the name, allocated with it
};

namespace {

// The files known so far, and the lock over the list; like the list lock,
// always the last lock taken.
LoadedFile *g_pLoadedFiles = nullptr;

platform::Lock &FilesLock()
{
    static platform::Lock *const lock = [] {
        static platform::Lock storage;
        platform::CreateLock(storage);
        return &storage;
    }();
    return *lock;
}

// The record of the file named name for which same is true, made by fill
// on the first call.
template <typename Same, typename Fill>
const LoadedFile *Record(const char *name, Same same, Fill fill)
{
    platform::LockGuard guard(FilesLock());
    for (LoadedFile *file = g_pLoadedFiles; file; file = file->next)
        if (same(*file) && std::strcmp(file->name, name) == 0)
            return file;
    const std::size_t length = std::strlen(name);
    void *storage = std::malloc(sizeof(LoadedFile) + length);
    if (!storage)
        return nullptr; // left unchecked rather than refused
    LoadedFile *file = new (storage) LoadedFile();
    fill(*file);
    std::memcpy(file->name, name, length + 1);
    file->next = g_pLoadedFiles;
    g_pLoadedFiles = file;
    return file;
}

#if defined(_WIN32)

// The DLL that holds an address, found by the loader without a reference
// taken on it; the program itself, which stays loaded, is not looked at
// again.
const LoadedFile *FileOf(const void *address)
{
    HMODULE module = nullptr;
    if (!GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                            static_cast<LPCWSTR>(address), &module) ||
        module == GetModuleHandleW(nullptr))
        return nullptr;
    char name[MAX_PATH + 1];
    const DWORD length = GetModuleFileNameA(module, name, MAX_PATH);
    name[length < MAX_PATH ? length : MAX_PATH] = '\0';
    return Record(
        name, [module](const LoadedFile &file) { return file.module == module; },
        [module](LoadedFile &file) { file.module = module; });
}

// Without the loader's lock: the memory at the DLL's start is still an image
// mapped there.
bool StillLoaded(const LoadedFile &file)
{
    MEMORY_BASIC_INFORMATION memory;
    return VirtualQuery(file.module, &memory, sizeof memory) == sizeof memory && memory.Type == MEM_IMAGE &&
           memory.AllocationBase == file.module;
}

#else

// dl_iterate_phdr takes only the lock the loader holds while it changes its
// list of files, not the one it holds while a library's constructors run
// (dladdr takes that one), so it cannot wait for a constructor that waits
// for a registry.
bool HasUnloads(std::size_t size)
{
    return size >= offsetof(dl_phdr_info, dlpi_subs) + sizeof(dl_phdr_info::dlpi_subs);
}

struct Search {
    ElfW(Addr) address;
    bool found;
    ElfW(Addr) base;
    const ElfW(Phdr) *headers;
    unsigned long long unloads;
    char name[4096];
};

int FindFile(dl_phdr_info *info, std::size_t size, void *data)
{
    Search &search = *static_cast<Search *>(data);
    for (ElfW(Half) i = 0; i < info->dlpi_phnum; ++i) {
        const ElfW(Phdr) &header = info->dlpi_phdr[i];
        if (header.p_type != PT_LOAD || search.address - (info->dlpi_addr + header.p_vaddr) >= header.p_memsz)
            continue;
        search.found = true;
        search.base = info->dlpi_addr;
        search.headers = info->dlpi_phdr;
        search.unloads = HasUnloads(size) ? info->dlpi_subs : 0;
        const char *name = info->dlpi_name ? info->dlpi_name : "";
        std::size_t length = std::strlen(name);
        if (length >= sizeof search.name)
            length = sizeof search.name - 1;
        std::memcpy(search.name, name, length);
        search.name[length] = '\0';
        return 1;
    }
    return 0;
}

const LoadedFile *FileOf(const void *address)
{
    Search search{};
    search.address = reinterpret_cast<ElfW(Addr)>(address);
    dl_iterate_phdr(FindFile, &search);
    // The program itself (the nameless first file), which stays loaded, is
    // not looked at again.
    if (!search.found || search.name[0] == '\0')
        return nullptr;
    return Record(
        search.name,
        [&search](const LoadedFile &file) { return file.base == search.base && file.headers == search.headers; },
        [&search](LoadedFile &file) {
            file.base = search.base;
            file.headers = search.headers;
            file.foundAtUnloads.store(search.unloads, std::memory_order_relaxed);
        });
}

struct Confirmation {
    const LoadedFile *file;
    bool loaded;
    bool counted; // the loader counts unloads
    unsigned long long unloads;
};

int ConfirmFile(dl_phdr_info *info, std::size_t size, void *data)
{
    Confirmation &confirmation = *static_cast<Confirmation *>(data);
    if (!confirmation.counted && HasUnloads(size)) {
        // On the first file: no file unloaded since this one was last
        // found means it is still there, and the search can end.
        confirmation.counted = true;
        confirmation.unloads = info->dlpi_subs;
        if (confirmation.unloads == confirmation.file->foundAtUnloads.load(std::memory_order_relaxed)) {
            confirmation.loaded = true;
            return 1;
        }
    }
    const LoadedFile &file = *confirmation.file;
    if (info->dlpi_addr == file.base && info->dlpi_phdr == file.headers && info->dlpi_name &&
        std::strcmp(info->dlpi_name, file.name) == 0) {
        confirmation.loaded = true;
        return 1;
    }
    return 0;
}

bool StillLoaded(const LoadedFile &file)
{
    Confirmation confirmation{&file, false, false, 0};
    dl_iterate_phdr(ConfirmFile, &confirmation);
    if (confirmation.loaded && confirmation.counted)
        file.foundAtUnloads.store(confirmation.unloads, std::memory_order_relaxed);
    return confirmation.loaded;
}

#endif

} // namespace

const LoadedFile *FileOfTable(IUnknown *object) noexcept
{
    const void *table = nullptr;
    std::memcpy(&table, object, sizeof table);
    return FileOf(table);
}

void RequireLoaded(const StoredObject &stored, const GUID &key, const char *call) noexcept
{
    if (!stored.m_pFile || StillLoaded(*stored.m_pFile))
        return;
    Line line;
    line << call << ": the object stored under ";
    line.Key(key) << " (";
    line.Address(stored.Get()) << ") has its table in " << stored.m_pFile->name
                               << ", which is no longer loaded; aborting";
    line.Write();
    Abort();
}

// The registries ----------------------------------------------------------------

// The registry's insides, for the reports.
struct RegistryAccess {
    static platform::Lock &Lock(CQEB *registry) { return registry->m_lock.lock; }

    // Read under the registry's lock, where its own references change
    // together with its count: those of its holders, less the registry's
    // own and the caller's.
    static long Others(CQEB *registry, long callers)
    {
        return platform::AtomicRead(registry->m_lRefCount) - platform::AtomicRead(registry->m_lOwnReferences) -
               callers;
    }

    // Under the registry's lock: every stored object's file still loaded.
    static void RequireLoaded(CQEB *registry, const char *when)
    {
        for (const auto &entry : registry->m_entries)
            checked::RequireLoaded(entry.second, entry.first, when);
    }

    // "registry 0x... (IQEB 0x...) held by N references, M entries: {key} 0x..., ..."
    // Under the registry's lock.
    static void Describe(Line &line, CQEB *registry, long references)
    {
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

    // The report on a registry the caller holds one reference to.
    static void Report(CQEB *registry, const char *when, const char *what)
    {
        platform::LockGuard guard(Lock(registry));
        RequireLoaded(registry, when);
        const long others = Others(registry, 1);
        if (others <= 0)
            return;
        Line line;
        line << what;
        Describe(line, registry, others);
        line.Write();
    }

    // Compares and, if equal, exchanges the count; false, with the count
    // read, if it was not expected.
    static bool ExchangeCount(CQEB *registry, platform::Count &expected, platform::Count desired)
    {
#if defined(_WIN32)
        const platform::Count found = InterlockedCompareExchange(&registry->m_lRefCount, desired, expected);
        const bool exchanged = found == expected;
        expected = found;
        return exchanged;
#else
        return __atomic_compare_exchange_n(&registry->m_lRefCount, &expected, desired, false, __ATOMIC_SEQ_CST,
                                           __ATOMIC_SEQ_CST);
#endif
    }

    // A reference on a registry found on the list of live registries, if no
    // destruction has begun: never from a count of 0, and not from the count
    // destruction pins at 1, which it marks first.
    static bool TryReference(CQEB *registry)
    {
        platform::Count count = platform::AtomicRead(registry->m_lRefCount);
        while (count > 0)
            if (ExchangeCount(registry, count, count + 1)) {
                if (platform::AtomicRead(registry->m_lDestroying) == 0)
                    return true;
                platform::AtomicDecrement(registry->m_lRefCount);
                return false;
            }
        return false;
    }

    static bool DropOwnReference(CQEB *registry)
    {
        platform::Count count = platform::AtomicRead(registry->m_lRefCount);
        while (count > 1)
            if (ExchangeCount(registry, count, count - 1)) {
                platform::AtomicDecrement(registry->m_lOwnReferences);
                return true;
            }
        return false;
    }

    static RegistryLink *Next(CQEB *registry) { return registry->m_checkedLink.m_pNext; }
};

bool DropOwnReference(CQEB *registry) noexcept { return RegistryAccess::DropOwnReference(registry); }

RegistryLink::RegistryLink(CQEB *registry) noexcept : m_pRegistry(registry), m_pPrevious(nullptr), m_pNext(nullptr)
{
    g_iqebOffset.store(reinterpret_cast<char *>(static_cast<IQEB *>(registry)) - reinterpret_cast<char *>(registry),
                       std::memory_order_relaxed);
    platform::LockGuard guard(ListLock());
    RegistryLink **end = &g_pLiveRegistries;
    while (*end) {
        m_pPrevious = *end;
        end = &(*end)->m_pNext;
    }
    *end = this;
}

void RegistryLink::Unlink() noexcept
{
    platform::LockGuard guard(ListLock());
    if (!m_pPrevious && g_pLiveRegistries != this)
        return; // unlinked already
    (m_pPrevious ? m_pPrevious->m_pNext : g_pLiveRegistries) = m_pNext;
    if (m_pNext)
        m_pNext->m_pPrevious = m_pPrevious;
    m_pPrevious = m_pNext = nullptr;
}

RegistryLink::~RegistryLink() { Unlink(); }

void NoteFinalized() noexcept { ++g_finalizedRegistries; }

void ReportHeldAtFinalize(IQEB *iqeb) noexcept
{
    RegistryAccess::Report(static_cast<CQEB *>(iqeb), "Finalize", "Finalize left ");
}

void ReportHeldAtUnload() noexcept
{
    // One registry at a time: a reference is taken on it under the list
    // lock, and its report made after leaving that lock. The reference keeps
    // it on the list, where the next one is found from it.
    CQEB *current = nullptr;
    for (;;) {
        CQEB *next = nullptr;
        {
            platform::LockGuard guard(ListLock());
            for (RegistryLink *link = current ? RegistryAccess::Next(current) : g_pLiveRegistries; link;
                 link = link->m_pNext)
                if (RegistryAccess::TryReference(link->m_pRegistry)) {
                    next = link->m_pRegistry;
                    break;
                }
        }
        if (current)
            current->InnerRelease(); // may destroy it, now that no other holds it
        if (!next)
            return;
        RegistryAccess::Report(next, "unload", "unload left ");
        current = next;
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
    const std::ptrdiff_t offset = g_iqebOffset.load(std::memory_order_relaxed);
    char *const registry = table == kIdentityTable ? self : self - offset;
    Line line;
    // Beyond Release, the identity's table holds the destructors.
    line << (table == kIdentityTable && slot > 2 ? "destructor" : kOperations[slot]) << " called on destroyed registry ";
    line.Address(registry) << " (IQEB ";
    line.Address(registry + offset) << ") through ";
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
    std::memcpy(static_cast<char *>(storage) + g_iqebOffset.load(std::memory_order_relaxed), &iqeb, sizeof iqeb);
}

} // namespace checked
} // namespace qeb
