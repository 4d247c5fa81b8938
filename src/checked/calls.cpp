// SPDX-License-Identifier: MIT
// Per-file counts, a Release too many, a registry destroyed in or after a
// call, and fork.
#include "checked/checked.h"

#include <initializer_list>
#include <new>

namespace qeb {
namespace checked {

// Counts the references each loaded file takes and gives back on the module's objects, and ends
// the process with a one-line report when a Release goes too far or a destroyed registry is
// called. Each IUnknown operation opens an Entry, chained per thread so that the steps nested in
// one call count once. A registry's destruction first unlinks it and looks for calls still inside
// it; operator delete then turns its storage into traps, which find the registry's start from the
// two offsets here. Counts and own references change under the state lock.
std::atomic<std::ptrdiff_t> g_iqebOffset{0};
std::atomic<std::ptrdiff_t> g_watchOffset{0};

OwnLocks &Locks() noexcept
{
    // The language runs this initialiser once even when several threads arrive together, so no
    // caller sees a lock that is not created yet.
    static OwnLocks *const locks = [] {
        static OwnLocks storage;
        platform::CreateLock(storage.state);
        platform::CreateLock(storage.files);
        return &storage;
    }();
    return *locks;
}

ThreadSlots::ThreadSlots() noexcept
{
    // Both are tried before either is judged: a failed entries slot must not leave the inside slot
    // unmade.
    const bool entriesMade = entries.Make(), insideMade = inside.Make();
    if (entriesMade && insideMade)
        return;
    Line line;
    line << "no thread-local slot left for the checked build; off: ";
    if (!entriesMade)
        line << "the counts of references taken by each file" << (insideMade ? "" : ", ");
    if (!insideMade)
        line << "the report of an object destroyed inside its own QueryInterface";
    line.Write();
}

namespace {
bool g_slotsMade = false;
} // namespace

ThreadSlots &Slots() noexcept
{
    static ThreadSlots *const slots = [] {
        // Placement new into raw storage registers no destructor, so the slots stay usable while
        // static objects are destroyed and go when DeleteSlots runs.
        alignas(ThreadSlots) static unsigned char storage[sizeof(ThreadSlots)];
        g_slotsMade = true;
        return new (storage) ThreadSlots();
    }();
    return *slots;
}

void DeleteSlots() noexcept
{
    // Without this test, Slots() below would make the slots only to delete them.
    if (!g_slotsMade)
        return;
    Slots().entries.Delete();
    Slots().inside.Delete();
}

namespace {

enum class Taken { GetQEB, AddRef, Release };

// Under the state lock.
void Count(ObjectState &object, const LoadedFile *file, Taken what)
{
    CallerCounts &callers = object.m_callers;
    CallerCounts::Row *row = nullptr;
    for (int i = 0; i < callers.used && !row; ++i)
        if (callers.rows[i].file == file)
            row = &callers.rows[i];
    // Rows 0 to 7 go to the first eight files. A ninth finds used at 8 and lands in row 8, whose
    // file stays null, so later files are summed there and used never passes kRows.
    if (!row)
        row = callers.used < CallerCounts::kRows ? &callers.rows[callers.used++] : &callers.rows[CallerCounts::kRows];
    if (row != &callers.rows[CallerCounts::kRows])
        row->file = file;
    ++(what == Taken::GetQEB ? row->getQEB : what == Taken::AddRef ? row->addRef : row->release);
}

} // namespace

Entry::Entry(ObjectState &object, CallKind kind, const void *caller) noexcept
    : m_object(object), m_kind(kind), m_pFile(nullptr), m_counted(false), m_pOuter(static_cast<Entry *>(Slots().entries.Get())), m_pFirst(this)
{
    Slots().entries.Set(this);
    // Else every step would count as a call.
    if (!Slots().entries.Made())
        return;
    // Only the nearest entry is compared: a call on this object from inside a call on another
    // object starts a count of its own.
    if (m_pOuter && &m_pOuter->m_object == &object) {
        // A step of a counted call; a QueryInterface's AddRef counts for it.
        m_pFirst = m_pOuter->m_pFirst;
        if (kind == CallKind::AddRef && m_pFirst->m_kind == CallKind::QueryInterface && m_pFirst->m_pFile &&
            !m_pFirst->m_counted) {
            // The mark lies in the first entry, which is on this thread's stack and needs no lock.
            // It keeps a second AddRef step, such as an inner one below a forwarder, from counting
            // again. A QueryInterface that fails reaches no AddRef and so counts nothing.
            m_pFirst->m_counted = true;
            platform::LockGuard guard(Locks().state);
            Count(object, m_pFirst->m_pFile, Taken::AddRef);
        }
        return;
    }
    // The module's own references are not counted (GetQEB counts its own).
    if (InThisModule(caller))
        return;
    // For a QueryInterface the file is just remembered here; the AddRef step inside it does the
    // counting.
    m_pFile = FileOf(caller, Program::Included);
    if (!m_pFile || kind == CallKind::QueryInterface)
        return;
    platform::LockGuard guard(Locks().state);
    Count(object, m_pFile, kind == CallKind::AddRef ? Taken::AddRef : Taken::Release);
}

// Entries end in the reverse of their opening order, so restoring the outer one leaves no pointer
// to an ended stack frame.
Entry::~Entry() { Slots().entries.Set(m_pOuter); }

void NoteGetQEB(IQEB *iqeb, HRESULT result, const void *caller) noexcept
{
    if (result != S_OK || InThisModule(caller))
        return;
    if (const LoadedFile *file = FileOf(caller, Program::Included)) {
        platform::LockGuard guard(Locks().state);
        // Lookup and count share one hold of the lock, which unlinking also takes, so a registry
        // found here cannot leave the list before its count is written.
        if (RegistryState *registry = LiveRegistry(iqeb))
            Count(*registry->m_parts.object, file, Taken::GetQEB);
    }
}

void CheckRelease(const ObjectState &object, const void *identity, platform::Count count) noexcept
{
    // After any other Release, another thread may be destroying the object.
    if (count > 0)
        return;
    // Destruction sets the flag and pins the count at 1. An AddRef/Release pair in a destructor
    // goes 1, 2, 1 and has returned above; an unpaired Release goes 1 to 0 with the flag set and
    // is caught here.
    const bool destroying = platform::AtomicRead(const_cast<ObjectState &>(object).m_lDestroying) != 0;
    if (count == 0 && !destroying)
        return;
    Line line;
    line << "Release took object ";
    line.Address(identity) << " below zero references (count ";
    // The pin is taken off again: a pinned count that fell to 0 is printed as -1, the same as an
    // unpinned one that fell to -1.
    line.Number(destroying ? count - 1 : count) << "); aborting";
    line.Write();
    Abort();
}

void PinForDestruction(ObjectState &object, volatile platform::Count &count) noexcept
{
    // Reports on other threads read both, the flag first.
    platform::AtomicIncrement(object.m_lDestroying);
    // In the other order a report could see a count of 1 without the flag and take the object for
    // a live one with one reference.
    platform::AtomicIncrement(count);
}

namespace {

// Each table's slots; the identity's beyond Release are destructors.
constexpr int kSlots = 7;
// These numbers index the names, the trap tables and the offsets in operator delete, so all three
// must keep this order.
constexpr int kIdentityTable = 0, kIqebTable = 1, kWatchTable = 2, kTables = 3;
const char *const kOperations[kTables][kSlots] = {
    {"QueryInterface", "AddRef", "Release", "destructor", "destructor", "destructor", "destructor"},
    {"QueryInterface", "AddRef", "Release", "RegisterObject", "UnregisterObject", "QueryObject",
     "a slot beyond QueryObject"},
    {"QueryInterface", "AddRef", "Release", "GetSnapshot", "GetCount", "Advise", "Unadvise"},
};

[[noreturn]] void ReportCallOnDestroyed(int table, int slot, char *self)
{
    const std::ptrdiff_t iqeb = g_iqebOffset.load(std::memory_order_relaxed);
    const std::ptrdiff_t watch = g_watchOffset.load(std::memory_order_relaxed);
    // self points to the part called through. With an IQEB offset of 16, a call through 0x1010
    // gives registry 0x1000; the identity lies at the start, so nothing is subtracted.
    char *const registry = self - (table == kIqebTable ? iqeb : table == kWatchTable ? watch : 0);
    Line line;
    line << kOperations[table][slot] << " called on destroyed registry ";
    line.Address(registry) << " (IQEB ";
    line.Address(registry + iqeb) << ") through ";
    line.Address(self) << "; aborting";
    line.Write();
    Abort();
}

// Reads only the object pointer; never returns.
template <int Table, int Slot>
void STDMETHODCALLTYPE Trap(void *self)
{
    ReportCallOnDestroyed(Table, Slot, static_cast<char *>(self));
}

using AnySlot = void (*)(void);

// A call through a table passes the object but not the slot used, so each slot needs a trap of its
// own that carries both numbers.
#define QEB_TRAPS(table)                                                                                           \
    {                                                                                                              \
        reinterpret_cast<AnySlot>(&Trap<table, 0>), reinterpret_cast<AnySlot>(&Trap<table, 1>),                    \
            reinterpret_cast<AnySlot>(&Trap<table, 2>), reinterpret_cast<AnySlot>(&Trap<table, 3>),                \
            reinterpret_cast<AnySlot>(&Trap<table, 4>), reinterpret_cast<AnySlot>(&Trap<table, 5>),                \
            reinterpret_cast<AnySlot>(&Trap<table, 6>)                                                             \
    }

} // namespace

// The debuggers know a destroyed registry by these tables.
extern const AnySlot g_destroyedRegistryTables[kTables][kSlots];
const AnySlot g_destroyedRegistryTables[kTables][kSlots] = {QEB_TRAPS(kIdentityTable), QEB_TRAPS(kIqebTable),
                                                            QEB_TRAPS(kWatchTable)};
#undef QEB_TRAPS

void RegistryState::operator delete(void *storage, std::size_t size) noexcept
{
    // Traps where each part's table was.
    std::memset(storage, 0xDD, size);
    // The pointers go in after the fill, which would otherwise overwrite them. The storage is not
    // freed, so a stale pointer still finds a table.
    const std::ptrdiff_t offsets[kTables] = {0, g_iqebOffset.load(std::memory_order_relaxed),
                                             g_watchOffset.load(std::memory_order_relaxed)};
    for (int table = 0; table < kTables; ++table) {
        const AnySlot *traps = g_destroyedRegistryTables[table];
        std::memcpy(static_cast<char *>(storage) + offsets[table], &traps, sizeof traps);
    }
}

// False, with the count read, if it was not expected.
static bool ExchangeCount(volatile platform::Count &count, platform::Count &expected, platform::Count desired)
{
#if defined(_WIN32)
    const platform::Count found = InterlockedCompareExchange(&count, desired, expected);
    const bool exchanged = found == expected;
    // On failure this hands the caller the fresh count for its next try, as the builtin below
    // does; on success it changes nothing.
    expected = found;
    return exchanged;
#else
    return __atomic_compare_exchange_n(&count, &expected, desired, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
#endif
}

// Under the state lock, together with the count.
void TakeOwnReference(RegistryState &registry) noexcept
{
    platform::LockGuard guard(Locks().state);
    // Reports subtract the own references from the count under this lock, so they never see one
    // raised without the other.
    registry.m_parts.innerAddRef(registry.m_parts.registry);
    platform::AtomicIncrement(registry.m_lOwnReferences);
}

// The last reference is released after leaving the state lock.
void ReleaseOwnReference(RegistryState &registry) noexcept
{
    {
        platform::LockGuard guard(Locks().state);
        // The exchange lowers the count only from above 1, so it never gives up the last
        // reference. If the count reads 2 and another thread releases first, the exchange fails,
        // count becomes 1 and the loop ends.
        platform::Count count = platform::AtomicRead(*registry.m_parts.count);
        while (count > 1)
            if (ExchangeCount(*registry.m_parts.count, count, count - 1)) {
                platform::AtomicDecrement(registry.m_lOwnReferences);
                return;
            }
        // Lowered before the release below, after which the registry may be gone.
        platform::AtomicDecrement(registry.m_lOwnReferences);
    }
    // The destruction this may start takes the state lock to unlink the registry, so the lock must
    // be free by now.
    registry.m_parts.innerRelease(registry.m_parts.registry);
}

TableChange::TableChange(RegistryState &) noexcept { platform::EnterLock(Locks().state); }
TableChange::~TableChange() { platform::LeaveLock(Locks().state); }

void BeginRegistryDestruction(RegistryState &registry) noexcept
{
    const RegistryParts &parts = registry.m_parts;
    // Off the list first, so that no report can find a registry that is being taken apart.
    registry.m_checkedLink.Unlink();
    // This thread's QueryObject would return into the destroyed registry.
    for (auto *inside = static_cast<const InsideQueryInterface *>(Slots().inside.Get()); inside;
         inside = inside->m_pOuter)
        if (inside->m_pRegistry == &registry) {
            // The whole chain is searched, since the QueryObject on this registry may lie outside
            // one on another registry.
            Line line;
            line << "the registry's destruction: registry ";
            line.Address(parts.registry) << " (IQEB ";
            line.Address(parts.iqeb) << ") is destroyed inside its own QueryObject on this thread,"
                                                             " by the QueryInterface of the object stored under ";
            line.Key(inside->m_key) << " (";
            line.Address(inside->m_pObject) << "); aborting";
            line.Write();
            Abort();
        }
    // Another thread is inside a call. Looked at, not entered: entering
    // would hide the race from the race detector.
    if (registry.m_heldAtFork || !platform::HeldByAnotherThread(*parts.lock))
        return;
    Line line;
    line << "the registry's destruction: registry ";
    line.Address(parts.registry) << " (IQEB ";
    line.Address(parts.iqeb) << ") is destroyed while another thread is inside a call of it; aborting";
    line.Write();
    Abort();
}

// The state lock first: a report under it may take the files lock.
void BeforeFork() noexcept
{
    platform::EnterLock(Locks().state);
    platform::EnterLock(Locks().files);
}

void AfterForkInParent() noexcept
{
    platform::LeaveLock(Locks().files);
    platform::LeaveLock(Locks().state);
}

void AfterForkInChild() noexcept
{
    // A lock another thread held stays held in the child.
    for (RegistryLink *link = g_pLiveRegistries; link; link = link->m_pNext) {
        RegistryState &registry = *link->m_pState;
        registry.m_fromParent = true;
        // The thread that held such a lock does not exist in the child, so a later destruction
        // there must not take the held lock for a call in progress.
        registry.m_heldAtFork = platform::HeldByAnotherThread(*registry.m_parts.lock);
    }
    // Made anew, as the module lock is.
    for (platform::Lock *lock : {&Locks().files, &Locks().state}) {
        // The forking thread entered both locks in BeforeFork, so its copy in the child leaves
        // them before they are deleted.
        platform::LeaveLock(*lock);
        platform::DeleteLock(*lock);
        platform::CreateLock(*lock);
    }
}

} // namespace checked
} // namespace qeb
