// SPDX-License-Identifier: MIT
// Which loaded file holds an address, and whether it is still loaded.
#include "checked/checked.h"

#include <new>

#if !defined(_WIN32)
#include <limits.h>
#endif

namespace qeb {
namespace checked {

// Under the files lock.
static LoadedFile *g_pLoadedFiles = nullptr;

// Found by name and same, or made by fill.
template <typename Same, typename Fill>
static const LoadedFile *Record(const char *name, Same same, Fill fill)
{
    // Search and insert share one hold of the lock, so two threads that meet a file at the same
    // time end up with one record.
    platform::LockGuard guard(Locks().files);
    for (LoadedFile *file = g_pLoadedFiles; file; file = file->next)
        if (same(*file) && std::strcmp(file->name, name) == 0)
            return file;
    const std::size_t length = std::strlen(name);
    // sizeof already holds one byte of name, which pays for the terminator: a name of 10
    // characters needs just 10 bytes more.
    void *storage = std::malloc(sizeof(LoadedFile) + length);
    if (!storage)
        return nullptr; // unchecked rather than refused
    LoadedFile *file = new (storage) LoadedFile();
    fill(*file);
    std::memcpy(file->name, name, length + 1);
    // Records are never unlinked or freed here, so a returned pointer stays usable after its file
    // is unloaded, when reports still need the name.
    file->next = g_pLoadedFiles;
    g_pLoadedFiles = file;
    return file;
}


#if defined(_WIN32)

const LoadedFile *FileOf(const void *address, Program program)
{
    // UNCHANGED_REFCOUNT leaves the DLL's load count alone: looking a file up must not keep it
    // loaded.
    HMODULE module = nullptr;
    if (!GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                            static_cast<LPCWSTR>(address), &module) ||
        (program == Program::Left && module == GetModuleHandleW(nullptr)))
        return nullptr;
    char name[MAX_PATH + 1];
    const DWORD length = GetModuleFileNameA(module, name, MAX_PATH);
    // A failed call returns 0 and gives an empty name; a path that was cut returns MAX_PATH, and
    // the terminator then goes into the extra byte.
    name[length < MAX_PATH ? length : MAX_PATH] = '\0';
    return Record(
        name, [module](const LoadedFile &file) { return file.module == module; },
        [module](LoadedFile &file) { file.module = module; });
}

// Without the loader's lock: an image still mapped at the DLL's start.
bool StillLoaded(const LoadedFile &file)
{
    // A module handle is the address its image is mapped at. MEM_IMAGE rules out ordinary memory
    // allocated there after an unload.
    MEMORY_BASIC_INFORMATION memory;
    return VirtualQuery(file.module, &memory, sizeof memory) == sizeof memory && memory.Type == MEM_IMAGE &&
           memory.AllocationBase == file.module;
}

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

// dl_iterate_phdr, unlike dladdr, does not wait for a library's
// constructors, which may wait for a registry.
static bool HasUnloads(std::size_t size)
{
    // Loaders that predate dlpi_subs pass a shorter structure, so the field may be read only if
    // size reaches past its end.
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

static int FindFile(dl_phdr_info *info, std::size_t size, void *data)
{
    Search &search = *static_cast<Search *>(data);
    for (ElfW(Half) i = 0; i < info->dlpi_phnum; ++i) {
        const ElfW(Phdr) &header = info->dlpi_phdr[i];
        // The subtraction is unsigned, so one comparison tests both ends. For a segment at 0x1000
        // of size 0x200, 0x11ff gives 0x1ff and is inside, 0x1200 gives 0x200 and is outside, and
        // 0xfff wraps to a huge value and is outside too.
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
        // Copied, because the loader's string may go with the library once the iteration is over.
        std::memcpy(search.name, name, length);
        search.name[length] = '\0';
        return 1;
    }
    return 0;
}

// The loader names the program "".
static const char *ProgramName()
{
    static char name[PATH_MAX + 1];
    static const bool read = [] {
        const ssize_t length = readlink("/proc/self/exe", name, PATH_MAX);
        // readlink does not terminate what it writes; the array's extra byte leaves room for that
        // even at PATH_MAX.
        if (length <= 0)
            std::memcpy(name, "the program", sizeof "the program");
        else
            name[length] = '\0';
        return true;
    }();
    (void)read;
    return name;
}

// Under the files lock, which the fork handlers take: glibc does not renew
// the loader's lock in a child, whose search would wait for ever.
static int IterateFiles(int (*callback)(dl_phdr_info *, std::size_t, void *), void *data)
{
    platform::LockGuard guard(Locks().files);
    return dl_iterate_phdr(callback, data);
}

const LoadedFile *FileOf(const void *address, Program program)
{
    Search search{};
    search.address = reinterpret_cast<ElfW(Addr)>(address);
    IterateFiles(FindFile, &search);
    if (!search.found)
        return nullptr;
    // The program stays loaded.
    if (search.name[0] == '\0') {
        if (program == Program::Left)
            return nullptr;
        std::strcpy(search.name, ProgramName());
    }
    // IterateFiles has let go of the files lock before Record takes it. A record found again keeps
    // its old foundAtUnloads; StillLoaded is what brings it up to date.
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

// The unload count is compared once, at the first file visited. If the record was last found at 3
// unloads and the loader still says 3, the walk ends there; at 4, something has gone since, and
// the walk goes on looking for the same base, headers and name.
static int ConfirmFile(dl_phdr_info *info, std::size_t size, void *data)
{
    Confirmation &confirmation = *static_cast<Confirmation *>(data);
    if (!confirmation.counted && HasUnloads(size)) {
        // No unload since this file was last found: still there.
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
    // Stored only for a file that was found: a new count on a missing one would make the next
    // check take the short way and call it loaded. Threads may store in either order, since each
    // count is one at which the file was confirmed; an older one just costs a full walk.
    if (confirmation.loaded && confirmation.counted)
        file.foundAtUnloads.store(confirmation.unloads, std::memory_order_relaxed);
    return confirmation.loaded;
}

struct Segments {
    ElfW(Addr) first = 0, end = 0;
};

// The module is recognised by this function's own address. The range runs from its lowest segment
// to its highest end, gaps included: 0x1000-0x1800 and 0x3000-0x3400 give 0x1000-0x3400.
static int FindOwnSegments(dl_phdr_info *info, std::size_t, void *data)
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
        // An end of 0 means no segment yet; without that test first would stay 0, as no address is
        // below it.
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

bool InThisModule(const void *address)
{
    // Worked out once, so later calls neither take the files lock nor walk the loader's list. Had
    // nothing been found, the range would be empty and every address outside it.
    static const Segments own = [] {
        Segments segments;
        IterateFiles(FindOwnSegments, &segments);
        return segments;
    }();
    const ElfW(Addr) at = reinterpret_cast<ElfW(Addr)>(address);
    return at >= own.first && at < own.end;
}

#endif

} // namespace checked
} // namespace qeb
