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
//     in a library that has been unloaded since, or that no longer points
//     to the table it had when it was stored (freed or overwritten), then
//     abort;
//   - a stored object that lost its last reference inside its own
//     QueryInterface, called by QueryObject, then abort.
// With each registry still held it names the loaded files whose GetQEB,
// AddRef and Release calls on it leave references taken.
// The base, the registry and the module call in through the hooks of
// base/checked_hooks.h; this file stands above them and reads the registry
// it reports on. The ordinary build compiles none of this.
//
// The reports never wait for a registry's lock: what they read (the list of
// registries, each one's table, its own references and its callers' counts)
// changes only under the checked build's own lock, StateLock, which is held
// for a few steps at a time and never while any other code runs.
#include "base/checked_hooks.h"
#include "registry/registry.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <new>

#if defined(_WIN32)
#include <windows.h>
#else
#include <limits.h>
#include <link.h>
#include <pthread.h>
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

// Over the list of live registries, every registry's table changes, own
// references and callers' counts. Never deleted: the unload report runs
// while the module's other objects are being destroyed. Always the last
// lock taken (the loader's and FilesLock below excepted, which the reports
// may take under it): no registry's lock is entered, and no code outside
// this file runs, while it is held.
platform::Lock &StateLock()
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

// A pointer of each thread's own, kept by the system's thread-local slots
// rather than the language's thread_local: the module then has no
// thread-local segment, which lldb 14 misreads in a core file (it loses the
// symbols of the data after it). Never freed: a slot outlives the module.
template <typename T>
class ThreadPointer {
public:
    ThreadPointer() noexcept
    {
#if defined(_WIN32)
        m_index = TlsAlloc();
#else
        m_made = pthread_key_create(&m_key, nullptr) == 0;
#endif
    }
    T *Get() const noexcept
    {
#if defined(_WIN32)
        return static_cast<T *>(TlsGetValue(m_index));
#else
        return m_made ? static_cast<T *>(pthread_getspecific(m_key)) : nullptr;
#endif
    }
    void Set(T *value) noexcept
    {
#if defined(_WIN32)
        TlsSetValue(m_index, value);
#else
        if (m_made)
            pthread_setspecific(m_key, value);
#endif
    }

private:
#if defined(_WIN32)
    DWORD m_index;
#else
    pthread_key_t m_key;
    bool m_made;
#endif
};

// The loaded files -------------------------------------------------------------

// A file is known by where it was loaded and, on Linux, by its program
// headers and its name too, so that another file loaded at the same place
// later does not pass for it. Kept for the life of the process, since the
// entries of every registry point to them; one for each file that ever held
// a stored object's table or called a registry.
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

// The files known so far, and the lock over the list and over the checked
// build's searches of the loader's list of files: nothing else is taken
// while it is held but the loader's own lock over that list.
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

// Which files FileOf finds: the program itself, which stays loaded, is of
// no use for the checks of tables, but it is a caller like any other.
enum class Program { Left, Included };

#if defined(_WIN32)

// The DLL (or the program) that holds an address, found by the loader
// without a reference taken on it.
const LoadedFile *FileOf(const void *address, Program program = Program::Left)
{
    HMODULE module = nullptr;
    if (!GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                            static_cast<LPCWSTR>(address), &module) ||
        (program == Program::Left && module == GetModuleHandleW(nullptr)))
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

// Whether address lies in this module.
bool InThisModule(const void *address)
{
    static const HMODULE self = [] {
        HMODULE module = nullptr;
        GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                           reinterpret_cast<LPCWSTR>(&InThisModule), &module);
        return module;
    }();
    HMODULE module = nullptr;
    return GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                              static_cast<LPCWSTR>(address), &module) &&
           module == self;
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

// The program's file, which the loader names "".
const char *ProgramName()
{
    static char name[PATH_MAX + 1];
    static const bool read = [] {
        const ssize_t length = readlink("/proc/self/exe", name, PATH_MAX);
        if (length <= 0)
            std::memcpy(name, "the program", sizeof "the program");
        else
            name[length] = '\0';
        return true;
    }();
    (void)read;
    return name;
}

// dl_iterate_phdr under FilesLock. The fork handlers take that lock, so no
// thread is inside the loader's lock over its list for the checked build
// while the process is copied: glibc does not make that lock anew in the
// child, whose first search would wait for ever.
int IterateFiles(int (*callback)(dl_phdr_info *, std::size_t, void *), void *data)
{
    platform::LockGuard guard(FilesLock());
    return dl_iterate_phdr(callback, data);
}

const LoadedFile *FileOf(const void *address, Program program = Program::Left)
{
    Search search{};
    search.address = reinterpret_cast<ElfW(Addr)>(address);
    IterateFiles(FindFile, &search);
    if (!search.found)
        return nullptr;
    // The program (the nameless first file) stays loaded.
    if (search.name[0] == '\0') {
        if (program == Program::Left)
            return nullptr;
        std::strcpy(search.name, ProgramName());
    }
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
    IterateFiles(ConfirmFile, &confirmation);
    if (confirmation.loaded && confirmation.counted)
        file.foundAtUnloads.store(confirmation.unloads, std::memory_order_relaxed);
    return confirmation.loaded;
}

// This module's loaded segments, found once.
struct Segments {
    ElfW(Addr) first = 0, end = 0;
};

int FindOwnSegments(dl_phdr_info *info, std::size_t, void *data)
{
    Segments &segments = *static_cast<Segments *>(data);
    const ElfW(Addr) own = reinterpret_cast<ElfW(Addr)>(&FindOwnSegments);
    Segments found;
    bool mine = false;
    for (ElfW(Half) i = 0; i < info->dlpi_phnum; ++i) {
        const ElfW(Phdr) &header = info->dlpi_phdr[i];
        if (header.p_type != PT_LOAD)
            continue;
        const ElfW(Addr) first = info->dlpi_addr + header.p_vaddr, end = first + header.p_memsz;
        if (!found.end || first < found.first)
            found.first = first;
        if (end > found.end)
            found.end = end;
        mine = mine || (own >= first && own < end);
    }
    if (!mine)
        return 0;
    segments = found;
    return 1;
}

// Whether address lies in this module.
bool InThisModule(const void *address)
{
    static const Segments own = [] {
        Segments segments;
        IterateFiles(FindOwnSegments, &segments);
        return segments;
    }();
    const ElfW(Addr) at = reinterpret_cast<ElfW(Addr)>(address);
    return at >= own.first && at < own.end;
}

#endif

} // namespace

// The stored objects ------------------------------------------------------------

ObjectNote NoteObject(IUnknown *object) noexcept
{
    const void *table = nullptr;
    std::memcpy(&table, object, sizeof table);
    return ObjectNote{table, FileOf(table)};
}

namespace {

// The file that held the object's table is still loaded. Touches nothing of
// the object: its storage may have gone with the file.
void RequireLoaded(const StoredObject &stored, const GUID &key, const char *call) noexcept
{
    const ObjectNote &note = stored.m_note;
    if (!note.file || StillLoaded(*note.file))
        return;
    Line line;
    line << call << ": the object stored under ";
    line.Key(key) << " (";
    line.Address(stored.Get()) << ") has its table in " << note.file->name << ", which is no longer loaded; aborting";
    line.Write();
    Abort();
}

} // namespace

void BeforeCall(const StoredObject &stored, const GUID &key, const char *call) noexcept
{
    RequireLoaded(stored, key, call);
    const ObjectNote &note = stored.m_note;
    const void *table = nullptr;
    std::memcpy(&table, stored.Get(), sizeof table);
    if (table != note.table) {
        Line line;
        line << call << ": the object stored under ";
        line.Key(key) << " (";
        line.Address(stored.Get()) << ") no longer points to its table (";
        line.Address(note.table) << "): it was freed or overwritten, probably released once too often; aborting";
        line.Write();
        Abort();
    }
}

namespace {

// The QueryObject calls on this thread that are inside a stored object's
// QueryInterface, innermost first.
ThreadPointer<InsideQueryInterface> &Inside()
{
    static ThreadPointer<InsideQueryInterface> inside;
    return inside;
}

} // namespace

InsideQueryInterface::InsideQueryInterface(const StoredObject &stored, const GUID &key) noexcept
    : m_pObject(stored.Get()), m_key(key), m_pOuter(Inside().Get())
{
    Inside().Set(this);
}

InsideQueryInterface::~InsideQueryInterface() { Inside().Set(m_pOuter); }

StoredObject::~StoredObject()
{
    if (m_pObject->Release() != 0)
        return;
    // Its last reference: the object is gone, and a QueryObject on this
    // thread that is inside its QueryInterface returns into freed code.
    for (const InsideQueryInterface *inside = Inside().Get(); inside; inside = inside->m_pOuter)
        if (inside->m_pObject == m_pObject) {
            Line line;
            line << "QueryObject: the object stored under ";
            line.Key(inside->m_key) << " (";
            line.Address(m_pObject) << ") lost its last reference inside its own QueryInterface"
                                    << " (an UnregisterObject on this thread released it); aborting";
            line.Write();
            Abort();
        }
}

// The registries ----------------------------------------------------------------

// The registry's insides, for the reports.
struct RegistryAccess {
    static CQEB &Of(RegistryLink *link) { return *link->m_pRegistry; }
    static platform::Lock &LockOf(CQEB &registry) { return registry.m_lock.lock; }

    // Compares and, if equal, exchanges the count; false, with the count
    // read, if it was not expected.
    static bool ExchangeCount(CQEB &registry, platform::Count &expected, platform::Count desired)
    {
#if defined(_WIN32)
        const platform::Count found = InterlockedCompareExchange(&registry.m_lRefCount, desired, expected);
        const bool exchanged = found == expected;
        expected = found;
        return exchanged;
#else
        return __atomic_compare_exchange_n(&registry.m_lRefCount, &expected, desired, false, __ATOMIC_SEQ_CST,
                                           __ATOMIC_SEQ_CST);
#endif
    }

    // Under StateLock: own references change together with the count.
    static void TakeOwnReference(CQEB &registry)
    {
        platform::LockGuard guard(StateLock());
        registry.InnerAddRef();
        platform::AtomicIncrement(registry.m_lOwnReferences);
    }

    // Unless it is the last, the reference goes with the count under
    // StateLock; the last is released after leaving it.
    static void ReleaseOwnReference(CQEB &registry)
    {
        {
            platform::LockGuard guard(StateLock());
            platform::Count count = platform::AtomicRead(registry.m_lRefCount);
            while (count > 1)
                if (ExchangeCount(registry, count, count - 1)) {
                    platform::AtomicDecrement(registry.m_lOwnReferences);
                    return;
                }
            platform::AtomicDecrement(registry.m_lOwnReferences);
        }
        registry.InnerRelease();
    }

    // Under StateLock: the live registry of iqeb, or null if it is on no
    // list (destroyed) or its destruction has begun.
    static CQEB *Live(IQEB *iqeb)
    {
        for (RegistryLink *link = g_pLiveRegistries; link; link = link->m_pNext)
            if (static_cast<IQEB *>(link->m_pRegistry) == iqeb)
                return platform::AtomicRead(link->m_pRegistry->m_lDestroying) ? nullptr : link->m_pRegistry;
        return nullptr;
    }

    // "registry 0x... (IQEB 0x...) held by N references, M entries: {key} 0x..., ...;
    // taken and not given back by: FILE (GetQEB g, AddRef a, Release r), ..."
    static void Describe(Line &line, CQEB &registry, long references)
    {
        const std::size_t entries = registry.m_entries.size();
        line << "registry ";
        line.Address(&registry) << " (IQEB ";
        line.Address(static_cast<IQEB *>(&registry)) << ") held by ";
        line.Number(references) << (references == 1 ? " reference, " : " references, ");
        line.Number(static_cast<long>(entries)) << (entries == 1 ? " entry" : " entries");
        const char *separator = ": ";
        for (const auto &entry : registry.m_entries) {
            line << separator;
            line.Key(entry.first) << " ";
            line.Address(entry.second.Get());
            separator = ", ";
        }
        separator = "; taken and not given back by: ";
        const CallerCounts &callers = registry.m_callers;
        for (int i = 0; i <= CallerCounts::kRows; ++i) {
            const CallerCounts::Row &row = callers.rows[i];
            if ((i < callers.used || i == CallerCounts::kRows) && row.getQEB + row.addRef - row.release > 0) {
                line << separator << (row.file ? row.file->name : "other files") << " (GetQEB ";
                line.Number(row.getQEB) << ", AddRef ";
                line.Number(row.addRef) << ", Release ";
                line.Number(row.release) << ")";
                separator = ", ";
            }
        }
    }

    // The report on a live registry, under StateLock; callers is how many
    // references the reporting code holds itself.
    static void Report(CQEB &registry, const char *when, const char *what, long callers)
    {
        // Only the file: a report calls nothing, and a host may have let an
        // object it still stores go out of scope by the end of the process.
        for (const auto &entry : registry.m_entries)
            RequireLoaded(entry.second, entry.first, when);
        const long others = platform::AtomicRead(registry.m_lRefCount) -
                            platform::AtomicRead(registry.m_lOwnReferences) - callers;
        if (others <= 0)
            return;
        Line line;
        line << what;
        Describe(line, registry, others);
        line.Write();
    }
};

void TakeOwnReference(CQEB &registry) noexcept { RegistryAccess::TakeOwnReference(registry); }
void ReleaseOwnReference(CQEB &registry) noexcept { RegistryAccess::ReleaseOwnReference(registry); }

TableChange::TableChange(CQEB &) noexcept { platform::EnterLock(StateLock()); }
TableChange::~TableChange() { platform::LeaveLock(StateLock()); }

RegistryLink::RegistryLink(CQEB *registry) noexcept : m_pRegistry(registry), m_pPrevious(nullptr), m_pNext(nullptr)
{
    g_iqebOffset.store(reinterpret_cast<char *>(static_cast<IQEB *>(registry)) - reinterpret_cast<char *>(registry),
                       std::memory_order_relaxed);
    platform::LockGuard guard(StateLock());
    RegistryLink **end = &g_pLiveRegistries;
    while (*end) {
        m_pPrevious = *end;
        end = &(*end)->m_pNext;
    }
    *end = this;
}

void RegistryLink::Unlink() noexcept
{
    platform::LockGuard guard(StateLock());
    if (!m_pPrevious && g_pLiveRegistries != this)
        return; // unlinked already
    (m_pPrevious ? m_pPrevious->m_pNext : g_pLiveRegistries) = m_pNext;
    if (m_pNext)
        m_pNext->m_pPrevious = m_pPrevious;
    m_pPrevious = m_pNext = nullptr;
}

RegistryLink::~RegistryLink() { Unlink(); }

void BeginRegistryDestruction(CQEB &registry) noexcept
{
    registry.m_checkedLink.Unlink();
    // Another thread inside a call of the registry holds its lock, and
    // would go on in a destroyed registry: its reference was released once
    // too often, or it called on a registry it held no reference to.
    // (Looked at, not entered: entering would order this destruction after
    // that thread's leaving, and hide the fault from the race detector.)
    if (!platform::HeldByAnotherThread(RegistryAccess::LockOf(registry)))
        return;
    Line line;
    line << "the registry's destruction: registry ";
    line.Address(&registry) << " (IQEB ";
    line.Address(static_cast<IQEB *>(&registry)) << ") is destroyed while another thread is inside a call of it; aborting";
    line.Write();
    Abort();
}

void NoteFinalized(bool finalizing) noexcept
{
    if (finalizing)
        ++g_finalizedRegistries;
}

// StateLock first: a report made under it may take FilesLock (to see
// whether a file is still loaded), never the other way round.
void BeforeFork() noexcept
{
    platform::EnterLock(StateLock());
    platform::EnterLock(FilesLock());
}

void AfterForkInParent() noexcept
{
    platform::LeaveLock(FilesLock());
    platform::LeaveLock(StateLock());
}

void AfterForkInChild() noexcept
{
    // Left and made anew, as the module lock is (src/module/module.cpp).
    for (platform::Lock *lock : {&FilesLock(), &StateLock()}) {
        platform::LeaveLock(*lock);
        platform::DeleteLock(*lock);
        platform::CreateLock(*lock);
    }
}

void ReportHeldAtFinalize(IQEB *iqeb) noexcept
{
    // A registry released once too often is destroyed already: no report,
    // and the Finalize's Release lands in a trap that says so.
    platform::LockGuard guard(StateLock());
    if (CQEB *registry = RegistryAccess::Live(iqeb))
        RegistryAccess::Report(*registry, "Finalize", "Finalize left ", 1);
}

bool IsLive(const CQEB &registry) noexcept
{
    platform::LockGuard guard(StateLock());
    return RegistryAccess::Live(static_cast<IQEB *>(const_cast<CQEB *>(&registry))) != nullptr;
}

void ReportHeldAtUnload() noexcept
{
    // Under StateLock no registry on the list can be taken apart: its
    // destruction waits to unlink it first. One whose destruction has begun
    // is passed over.
    platform::LockGuard guard(StateLock());
    for (RegistryLink *link = g_pLiveRegistries; link; link = link->m_pNext) {
        CQEB &registry = RegistryAccess::Of(link);
        if (!platform::AtomicRead(registry.m_lDestroying))
            RegistryAccess::Report(registry, "unload", "unload left ", 0);
    }
}

// The calls of each loaded file ---------------------------------------------------

namespace {

// The calls into objects of the module on this thread, innermost first.
ThreadPointer<Entry> &Entries()
{
    static ThreadPointer<Entry> entries;
    return entries;
}

enum class Taken { GetQEB, AddRef, Release };

// Under StateLock.
void Count(ObjectState &object, const LoadedFile *file, Taken what)
{
    CallerCounts &callers = object.m_callers;
    CallerCounts::Row *row = nullptr;
    for (int i = 0; i < callers.used && !row; ++i)
        if (callers.rows[i].file == file)
            row = &callers.rows[i];
    if (!row)
        row = callers.used < CallerCounts::kRows ? &callers.rows[callers.used++] : &callers.rows[CallerCounts::kRows];
    if (row != &callers.rows[CallerCounts::kRows])
        row->file = file;
    ++(what == Taken::GetQEB ? row->getQEB : what == Taken::AddRef ? row->addRef : row->release);
}

} // namespace

Entry::Entry(ObjectState &object, CallKind kind, const void *caller) noexcept
    : m_object(object), m_kind(kind), m_pFile(nullptr), m_counted(false), m_pOuter(Entries().Get()), m_pFirst(this)
{
    Entries().Set(this);
    if (m_pOuter && &m_pOuter->m_object == &object) {
        // A step of a call counted already; or the reference that a
        // QueryInterface from another file hands out, counted as its AddRef.
        m_pFirst = m_pOuter->m_pFirst;
        if (kind == CallKind::AddRef && m_pFirst->m_kind == CallKind::QueryInterface && m_pFirst->m_pFile &&
            !m_pFirst->m_counted) {
            m_pFirst->m_counted = true;
            platform::LockGuard guard(StateLock());
            Count(object, m_pFirst->m_pFile, Taken::AddRef);
        }
        return;
    }
    // The module's own references (its slot, UnregisterObject's, GetQEB's,
    // which is counted for GetQEB's caller) are not the files'.
    if (InThisModule(caller))
        return;
    m_pFile = FileOf(caller, Program::Included);
    if (!m_pFile || kind == CallKind::QueryInterface)
        return;
    platform::LockGuard guard(StateLock());
    Count(object, m_pFile, kind == CallKind::AddRef ? Taken::AddRef : Taken::Release);
}

Entry::~Entry() { Entries().Set(m_pOuter); }

void NoteGetQEB(IQEB *iqeb, HRESULT result, const void *caller) noexcept
{
    if (result != S_OK || InThisModule(caller))
        return;
    if (const LoadedFile *file = FileOf(caller, Program::Included)) {
        platform::LockGuard guard(StateLock());
        Count(*static_cast<CQEB *>(iqeb), file, Taken::GetQEB);
    }
}

// Counts ----------------------------------------------------------------------

void CheckRelease(const CYPUnknown &object, platform::Count count) noexcept
{
    // Only a Release that took the count to 0 or below reads the flag: after
    // any other, another thread may be destroying the object already.
    if (count > 0)
        return;
    const bool destroying = platform::AtomicRead(const_cast<CYPUnknown &>(object).m_lDestroying) != 0;
    if (count == 0 && !destroying)
        return;
    Line line;
    line << "Release took object ";
    line.Address(&object) << " below zero references (count ";
    line.Number(destroying ? count - 1 : count) << "); aborting";
    line.Write();
    Abort();
}

void PinForDestruction(ObjectState &object, volatile platform::Count &count) noexcept
{
    // Atomic: the reports read the count of a registry from other threads,
    // and take it as being destroyed by the flag, set first.
    platform::AtomicIncrement(object.m_lDestroying);
    platform::AtomicIncrement(count);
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

void RegistryState::operator delete(void *storage, std::size_t size) noexcept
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
