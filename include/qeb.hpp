// SPDX-License-Identifier: MIT
//
// qeb.hpp - C++ helpers for the hosts and components of qeb (C++17,
// header-only; nothing here is part of the module or exported by it).
//
//   qeb::Ptr<T>                an owning interface pointer
//   QEB_INTERFACE_ID(I, iid)   the identifier of an interface, named once
//   qeb::Implements<I...>      IUnknown for a component, and qeb::Create
//   qeb::CallSafely(body)      an exception turned into an HRESULT
//   qeb::ResultName(hr)        "S_OK", "E_FAIL", ..., "0x80070005" for messages
//   qeb::Library, qeb::Module  a plugin, and the module, loaded by path
//   qeb::QueryObject ...       registry calls typed by interface
//   qeb::Snapshot, Tracker, WaitForObject   watching the registry (1.1)
//   QEB_CHECKED=1              Implements and Create check their counts
//                              (qeb::ReportObjectsAlive lists what is left)
//
// Nothing here throws, and no exception leaves a call made through an
// interface: failures are HRESULTs, as at the module's own boundary. The
// header compiles with exceptions turned off (-fno-exceptions) as well.
#ifndef QEB_HPP
#define QEB_HPP

// Older standards stop here with this one message rather than with the
// errors of the templates below; qeb.h alone reads from C++11 on.
#if !defined(__cplusplus) || (__cplusplus < 201703L && !(defined(_MSVC_LANG) && _MSVC_LANG >= 201703L))
#error "qeb.hpp needs C++17 or later (-std=c++17, /std:c++17); qeb.h alone works from C99 and C++11"
#else

#include "qeb.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <mutex>
#include <new>
#include <type_traits>
#include <utility>

#if !defined(_WIN32)
#include <dlfcn.h>
#endif

// Without exceptions (-fno-exceptions) nothing can throw, and Create and
// CallSafely have nothing to catch.
#if defined(__cpp_exceptions) || defined(_CPPUNWIND)
#define QEB_HPP_EXCEPTIONS 1
#endif

namespace qeb {

// ------------------------------------------------------------------------
// Interface identifiers.
//
// One line after an interface's declaration, in the interface's namespace,
// names its identifier for the typed queries below:
//
//   struct IGreeter : public IUnknown { ... };
//   QEB_INTERFACE_ID(IGreeter, IID_IGreeter);
//
// An interface that extends another one names that base, so that a
// component implementing it answers for the base too:
//
//   QEB_INTERFACE_ID_DERIVED(IGreeter2, IID_IGreeter2, IGreeter);
//
// qeb::IdOf<I>() is then the identifier. The identifier may be any GUID
// object, the platform's own (IID_IUnknown from the uuid library) as well.
// A typed call (Implements, Query, TryQuery, QueryObject) with an interface
// that has no such line fails to compile with a message that says so.
// ------------------------------------------------------------------------

// Selects the functions the macros define, which argument-dependent lookup
// finds beside the interface.
template <class I>
struct InterfaceTag {
    using Type = I;
};

// (maybe_unused: in an unnamed namespace, an interface that no typed call
// names leaves them unused.)
#define QEB_INTERFACE_ID_DERIVED(Interface, iid, Base)                                                         \
    [[maybe_unused]] inline const GUID &QebInterfaceIdOf(::qeb::InterfaceTag<Interface>) noexcept { return iid; } \
    [[maybe_unused]] inline ::qeb::InterfaceTag<Base> QebInterfaceBaseOf(::qeb::InterfaceTag<Interface>) noexcept \
    {                                                                                                          \
        return {};                                                                                             \
    }                                                                                                          \
    static_assert(::std::is_base_of<Base, Interface>::value, #Base " is not a base of " #Interface)

#define QEB_INTERFACE_ID(Interface, iid) QEB_INTERFACE_ID_DERIVED(Interface, iid, ::IUnknown)

QEB_INTERFACE_ID(::IQEB, IID_IQEB);
inline const GUID &QebInterfaceIdOf(InterfaceTag<::IUnknown>) noexcept { return IID_IUnknown; }

namespace detail {

// Whether argument-dependent lookup finds a QEB_INTERFACE_ID line for I.
template <class I, class = void>
struct HasInterfaceId : std::false_type {};
template <class I>
struct HasInterfaceId<I, std::void_t<decltype(QebInterfaceIdOf(InterfaceTag<I>{}))>> : std::true_type {};

// Named by every use that needs I's identifier: an interface without one
// stops compilation here, once, with this message (the compiler's notes
// below it name the interface and the use), and the use itself adds no
// errors of its own.
template <class I>
struct RequireInterfaceId {
    static_assert(HasInterfaceId<I>::value,
                  "qeb.hpp: this interface has no identifier: write QEB_INTERFACE_ID(Interface, IID_Interface) "
                  "on the line after the interface's declaration, in the interface's own namespace "
                  "(QEB_INTERFACE_ID_DERIVED for one that extends another interface)");
    static constexpr bool value = true;
};

} // namespace detail

template <class I>
const GUID &IdOf() noexcept
{
    static_assert(detail::RequireInterfaceId<I>::value);
    if constexpr (detail::HasInterfaceId<I>::value)
        return QebInterfaceIdOf(InterfaceTag<I>{});
    else
        return IID_IUnknown; // never used: the assertion above has failed
}

// The interface I extends, as its QEB_INTERFACE_ID line names it.
template <class I>
using BaseOf = typename decltype(QebInterfaceBaseOf(InterfaceTag<I>{}))::Type;

// ------------------------------------------------------------------------
// qeb::Ptr<T>: one counted reference to T (an interface, or a component
// class with AddRef and Release).
//
//   made from a pointer, or copied   AddRef
//   moved                            the reference moves, no call
//   destroyed, Reset, = nullptr      Release, if it holds one
//   Attach(p)                        takes over the reference p carries
//   Detach()                         hands its reference to the caller
//   Put()                            T** for an out-parameter; releases
//                                    what it held first
//   TryQuery<U>()                    Ptr<U>, empty if T has no U
//   p == nullptr, !p                 it holds nothing
//   p != nullptr, if (p)             it holds an object (nullptr may be on
//                                    the left too)
//
// Ptr<IUnknown> made from a component with several interfaces (a Ptr to
// it, or a pointer) holds the component's identity, its Identity().
//
// Reset, assignment and destruction change the pointer before they release
// the object it held: a Release that reaches this same pointer again finds
// it empty, or already holding what was assigned. What such a Release
// stores into the pointer is not lost: Reset, Put() and destruction release
// it as well (Put() hands out an empty pointer), and after an assignment
// the pointer holds it, the assigned object having been released in turn.
// ------------------------------------------------------------------------
namespace detail {

// U is a component class (Implements) whose several interfaces each have
// an IUnknown, so that U * does not convert to IUnknown *: a Ptr<IUnknown>
// made from it takes the object's identity.
template <class U, class = void>
struct HasIdentity : std::false_type {};
template <class U>
struct HasIdentity<U, std::enable_if_t<std::is_convertible_v<decltype(std::declval<U &>().Identity()), IUnknown *>>>
    : std::true_type {};
template <class T, class U>
constexpr bool kIdentityOf =
    std::is_same_v<T, IUnknown> && !std::is_convertible_v<U *, IUnknown *> && HasIdentity<U>::value;

} // namespace detail

template <class T>
class Ptr {
public:
    Ptr() noexcept = default;
    Ptr(std::nullptr_t) noexcept {}
    explicit Ptr(T *pointer) noexcept : m_p(pointer) { AddRefHeld(); }
    Ptr(const Ptr &other) noexcept : m_p(other.m_p) { AddRefHeld(); }
    Ptr(Ptr &&other) noexcept : m_p(other.m_p) { other.m_p = nullptr; }

    // From a pointer to a derived interface or to a component class.
    template <class U, class = std::enable_if_t<std::is_convertible_v<U *, T *>>>
    Ptr(const Ptr<U> &other) noexcept : m_p(other.Get())
    {
        AddRefHeld();
    }
    template <class U, class = std::enable_if_t<std::is_convertible_v<U *, T *>>>
    Ptr(Ptr<U> &&other) noexcept : m_p(other.Detach())
    {
    }

    // The identity of a component with several interfaces (moved: its one
    // count is the identity's too, so the reference moves, no call).
    template <class U, std::enable_if_t<detail::kIdentityOf<T, U>, int> = 0>
    Ptr(const Ptr<U> &component) noexcept : m_p(component ? component->Identity() : nullptr)
    {
        AddRefHeld();
    }
    template <class U, std::enable_if_t<detail::kIdentityOf<T, U>, int> = 0>
    Ptr(Ptr<U> &&component) noexcept : m_p(component ? component->Identity() : nullptr)
    {
        component.Detach();
    }
    template <class U, std::enable_if_t<detail::kIdentityOf<T, U>, int> = 0>
    explicit Ptr(U *component) noexcept : m_p(component ? component->Identity() : nullptr)
    {
        AddRefHeld();
    }

    ~Ptr() { Reset(); }

    // Through a copy: the new object is held, and the old one released by
    // the copy's destruction, after. Assigning a pointer to itself, or to
    // one that only the old reference kept alive, releases nothing early.
    Ptr &operator=(const Ptr &other) noexcept
    {
        Ptr(other).Swap(*this);
        return *this;
    }
    Ptr &operator=(Ptr &&other) noexcept
    {
        Ptr(std::move(other)).Swap(*this);
        return *this;
    }
    Ptr &operator=(std::nullptr_t) noexcept
    {
        Reset();
        return *this;
    }

    T *Get() const noexcept { return m_p; }
    T *operator->() const noexcept { return m_p; }
    T &operator*() const noexcept { return *m_p; }
    explicit operator bool() const noexcept { return m_p != nullptr; }

    // Empties the pointer first, then releases; and again, should that
    // Release have stored another object here (a destructor that refills
    // the pointer it was held by), so that the pointer is empty at the end.
    void Reset() noexcept
    {
        while (T *old = m_p) {
            m_p = nullptr;
            old->Release();
        }
    }

    // Holds pointer first, then releases the old object.
    void Attach(T *pointer) noexcept
    {
        T *old = m_p;
        m_p = pointer;
        if (old)
            old->Release();
    }

    T *Detach() noexcept
    {
        T *pointer = m_p;
        m_p = nullptr;
        return pointer;
    }

    T **Put() noexcept
    {
        Reset();
        return &m_p;
    }

    void Swap(Ptr &other) noexcept { std::swap(m_p, other.m_p); }

    // QueryInterface for U into target, which then holds what the query
    // gave, or nothing when it failed; the object's own result. E_POINTER,
    // and target emptied, if this pointer is empty. Target lets go of what
    // it held only after the query, so that it may be this pointer itself
    // (p.Query(p), to reach the object's identity from any of its
    // interfaces).
    template <class U>
    HRESULT Query(Ptr<U> &target) const noexcept
    {
        if (!m_p) {
            target.Reset();
            return E_POINTER;
        }
        void *found = nullptr;
        const HRESULT hr = m_p->QueryInterface(IdOf<U>(), &found);
        target.Attach(SUCCEEDED(hr) ? static_cast<U *>(found) : nullptr);
        return hr;
    }

    // The same object as U, or an empty pointer.
    template <class U>
    Ptr<U> TryQuery() const noexcept
    {
        Ptr<U> target;
        Query(target);
        return target;
    }

private:
    void AddRefHeld() noexcept
    {
        if (m_p)
            m_p->AddRef();
    }

    T *m_p = nullptr;
};

// Pointers compare as the pointers they hold (Ptr<T> against Ptr<T>), and
// against nullptr on either side.
template <class T>
bool operator==(const Ptr<T> &a, const Ptr<T> &b) noexcept
{
    return a.Get() == b.Get();
}
template <class T>
bool operator!=(const Ptr<T> &a, const Ptr<T> &b) noexcept
{
    return a.Get() != b.Get();
}
template <class T>
bool operator==(const Ptr<T> &a, std::nullptr_t) noexcept
{
    return a.Get() == nullptr;
}
template <class T>
bool operator==(std::nullptr_t, const Ptr<T> &a) noexcept
{
    return a.Get() == nullptr;
}
template <class T>
bool operator!=(const Ptr<T> &a, std::nullptr_t) noexcept
{
    return a.Get() != nullptr;
}
template <class T>
bool operator!=(std::nullptr_t, const Ptr<T> &a) noexcept
{
    return a.Get() != nullptr;
}

// ------------------------------------------------------------------------
// The checked mode of Implements and Create: QEB_CHECKED defined to 1
// (-DQEB_CHECKED) for every file of a component, before this header. The
// interfaces' tables and everything the component exports stay as they
// are; with it off, nothing below is compiled. In it, each report is one
// line on standard error (on Windows also through OutputDebugString):
//
//   qeb: Release took CLASS (PTR) below zero references; aborting
//   qeb: AddRef called on CLASS (PTR), destroyed by its last Release; aborting
//        (also QueryInterface, Release, and "method N of INTERFACE")
//   qeb: unload of FILE leaves 2 objects: CLASS (PTR) 1 reference, ...
//   qeb: FILE has 2 objects alive: CLASS (PTR) 1 reference, ...
//
// CLASS is the demangled class name (with RTTI; without, "table 0x..."),
// PTR the object's identity. A destroyed object's storage is never freed:
// its tables are pointed at tables of functions that report the call and
// abort, which covers the first kTrapSlots functions of each table. The
// list of objects made by Create, reported when the file that holds it is
// unloaded (or the process ends) and by ReportObjectsAlive(), is the
// file's own: these functions have hidden visibility. The list's lock is
// held for a few steps, never while a component's code runs.
// ------------------------------------------------------------------------
#if defined(QEB_CHECKED) && QEB_CHECKED
#define QEB_HPP_CHECKED 1
#endif

#if defined(QEB_HPP_CHECKED) && (defined(__GNUC__) || defined(__clang__)) && !defined(_WIN32)
#define QEB_HPP_LOCAL __attribute__((visibility("hidden")))
#else
#define QEB_HPP_LOCAL
#endif

#ifdef QEB_HPP_CHECKED
} // namespace qeb
#include <array>
#include <cstdint>
#include <typeinfo>
#if defined(__GXX_RTTI) || defined(_CPPRTTI)
#define QEB_HPP_RTTI 1
#if defined(__GNUC__) || defined(__clang__)
#include <cxxabi.h>
#endif
#endif
#if !defined(_WIN32)
#include <pthread.h>
#endif
namespace qeb {
namespace detail::checked {

// The count's ranges. A live object counts from 1 to kDestroying - 2; the
// Release that reaches 0 sets kDestroying for the destructor (where the
// ordinary mode pins 1), and the kept storage holds kDestroyed. A count
// that a faulty caller moves off those stays within kMargin of them.
constexpr ULONG kDestroying = 0x40000000u;
constexpr ULONG kDestroyed = 0xC0000000u;
constexpr ULONG kMargin = 0x10000000u;
constexpr std::size_t kTrapSlots = 64;

inline bool IsDestroying(ULONG count) noexcept { return count - kDestroying < kMargin; }
inline bool IsDestroyed(ULONG count) noexcept { return count - (kDestroyed - kMargin) < 2 * kMargin; }

// One object: in the file's list while alive, in its graveyard once
// destroyed (which keeps the storage reachable for leak checkers).
struct Record {
    Record *previous = nullptr;
    Record *next = nullptr;
    bool listed = false;
    IUnknown *identity = nullptr;
    const std::atomic<ULONG> *count = nullptr;
    const char *name = nullptr;  // the mangled class name, with RTTI
    const void *table = nullptr; // its first table, taken before destruction
};

class QEB_HPP_LOCAL Lock {
public:
#if defined(_WIN32)
    void Enter() noexcept { AcquireSRWLockExclusive(&m_lock); }
    void Leave() noexcept { ReleaseSRWLockExclusive(&m_lock); }

private:
    SRWLOCK m_lock = SRWLOCK_INIT;
#else
    void Enter() noexcept { pthread_mutex_lock(&m_mutex); }
    void Leave() noexcept { pthread_mutex_unlock(&m_mutex); }

private:
    pthread_mutex_t m_mutex = PTHREAD_MUTEX_INITIALIZER;
#endif
};

struct QEB_HPP_LOCAL Objects {
    Lock lock;
    Record *first = nullptr;
    Record *buried = nullptr;
};

// Constant-initialised, so usable from any static constructor or destructor.
QEB_HPP_LOCAL inline Objects &FileObjects() noexcept
{
    static Objects objects;
    return objects;
}

// A report line, built in memory from malloc and written whole.
class QEB_HPP_LOCAL Line {
public:
    Line() noexcept = default;
    Line(const Line &) = delete;
    Line &operator=(const Line &) = delete;
    ~Line() { std::free(m_text); }

    Line &Add(const char *part) noexcept
    {
        const std::size_t length = std::strlen(part);
        if (m_size + length + 2 > m_capacity) {
            const std::size_t capacity = (m_size + length + 2) * 2;
            char *text = static_cast<char *>(std::realloc(m_text, capacity));
            if (!text)
                return *this; // without memory the line is cut short
            m_text = text;
            m_capacity = capacity;
        }
        std::memcpy(m_text + m_size, part, length + 1);
        m_size += length;
        return *this;
    }
    Line &Number(unsigned long long number, const char *format = "%llu") noexcept
    {
        char text[32];
        std::snprintf(text, sizeof text, format, number);
        return Add(text);
    }
    Line &Pointer(const void *pointer) noexcept
    {
        return Number(static_cast<unsigned long long>(reinterpret_cast<std::uintptr_t>(pointer)), "0x%llx");
    }
    Line &Counted(unsigned long long count, const char *one, const char *many) noexcept
    {
        return Number(count).Add(" ").Add(count == 1 ? one : many);
    }
    // A class or interface by its mangled name; without RTTI, by its table.
    Line &Type(const char *name, const void *table) noexcept
    {
#ifdef QEB_HPP_RTTI
        if (name) {
#if defined(__GNUC__) || defined(__clang__)
            int status = 0;
            char *readable = abi::__cxa_demangle(name, nullptr, nullptr, &status);
            Add(readable ? readable : name);
            std::free(readable);
#else
            Add(name);
#endif
            return *this;
        }
#else
        (void)name;
#endif
        return Add("table ").Pointer(table);
    }
    Line &Object(const Record &record) noexcept
    {
        const void *table = record.table;
        if (!table) // alive: its table is its first word
            std::memcpy(&table, static_cast<const void *>(record.identity), sizeof table);
        return Type(record.name, table).Add(" (").Pointer(record.identity).Add(")");
    }

    const char *Text() const noexcept { return m_text ? m_text : ""; }

    void Write() noexcept
    {
        Add("\n");
        if (!m_text)
            return;
        std::fputs(m_text, stderr);
        std::fflush(stderr);
#if defined(_WIN32)
        OutputDebugStringA(m_text);
#endif
    }

private:
    char *m_text = nullptr;
    std::size_t m_size = 0;
    std::size_t m_capacity = 0;
};

[[noreturn]] QEB_HPP_LOCAL inline void Abort(Line &line) noexcept
{
    line.Add("; aborting").Write();
    std::abort();
}

[[noreturn]] QEB_HPP_LOCAL inline void BelowZero(const Record &record) noexcept
{
    Line line;
    Abort(line.Add("qeb: Release took ").Object(record).Add(" below zero references"));
}

// A call into a destroyed object: slot 0, 1, 2 of a table are IUnknown's.
[[noreturn]] QEB_HPP_LOCAL inline void CalledDestroyed(const Record &record, std::size_t slot, const char *interfaceName) noexcept
{
    const char *const unknown[] = {"QueryInterface", "AddRef", "Release"}; // not static: no unique symbol
    Line line;
    line.Add("qeb: ");
    if (slot < 3) {
        line.Add(unknown[slot]);
    } else {
        line.Add("method ").Number(slot);
        if (interfaceName)
            line.Add(" of ").Type(interfaceName, nullptr);
    }
    Abort(line.Add(" called on ").Object(record).Add(", destroyed by its last Release"));
}

QEB_HPP_LOCAL inline void Unlist(Record &record) noexcept
{
    Objects &objects = FileObjects();
    objects.lock.Enter();
    if (record.listed) {
        (record.previous ? record.previous->next : objects.first) = record.next;
        if (record.next)
            record.next->previous = record.previous;
        record.listed = false;
    }
    objects.lock.Leave();
}

QEB_HPP_LOCAL inline void Bury(Record &record) noexcept
{
    Objects &objects = FileObjects();
    objects.lock.Enter();
    record.previous = nullptr;
    record.next = objects.buried;
    objects.buried = &record;
    objects.lock.Leave();
}

// The file that holds this code: the plugin or the program.
QEB_HPP_LOCAL inline void AddFileName(Line &line) noexcept
{
    const void *here = reinterpret_cast<const void *>(&FileObjects);
#if defined(_WIN32)
    HMODULE file = nullptr;
    char name[MAX_PATH] = "";
    if (GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                           static_cast<LPCSTR>(here), &file))
        GetModuleFileNameA(file, name, sizeof name);
    line.Add(*name ? name : "?");
#else
    Dl_info info{};
    line.Add(dladdr(here, &info) && info.dli_fname && *info.dli_fname ? info.dli_fname : "?");
#endif
}

// One line naming every listed object that is alive (count 1 or more,
// not being destroyed): before, "FILE", after; the number of them.
QEB_HPP_LOCAL inline std::size_t ReportListed(const char *before, const char *after, const char *objectsAre) noexcept
{
    Objects &objects = FileObjects();
    Line line;
    line.Add(before);
    AddFileName(line);
    line.Add(after);
    std::size_t alive = 0;
    Line list;
    objects.lock.Enter();
    for (const Record *record = objects.first; record; record = record->next) {
        const ULONG count = record->count->load();
        if (count == 0 || count >= kDestroying)
            continue;
        list.Add(alive++ ? ", " : "").Object(*record).Add(" ").Counted(count, "reference", "references");
    }
    objects.lock.Leave();
    if (alive)
        line.Counted(alive, "object", "objects").Add(objectsAre).Add(": ").Add(list.Text()).Write();
    return alive;
}

// Its destructor runs when the file is unloaded or the process ends.
struct QEB_HPP_LOCAL UnloadReport {
    constexpr UnloadReport() noexcept = default;
    ~UnloadReport() { ReportListed("qeb: unload of ", " leaves ", ""); }
};
QEB_HPP_LOCAL inline UnloadReport theUnloadReport;

#if !defined(_WIN32)
// The list's lock across a fork: held by the forking thread, so that the
// child's copy is whole, and made anew in the child, which has one thread.
QEB_HPP_LOCAL inline void ForkPrepare() noexcept { FileObjects().lock.Enter(); }
QEB_HPP_LOCAL inline void ForkParent() noexcept { FileObjects().lock.Leave(); }
QEB_HPP_LOCAL inline void ForkChild() noexcept { new (&FileObjects().lock) Lock(); }
#endif

QEB_HPP_LOCAL inline void List(Record &record, const char *name) noexcept
{
    (void)&theUnloadReport; // made in every file that makes objects
#if !defined(_WIN32)
    // glibc removes them when the file is unloaded (musl never unloads one).
    static const int forkHandlers = pthread_atfork(ForkPrepare, ForkParent, ForkChild);
    (void)forkHandlers;
#endif
    Objects &objects = FileObjects();
    objects.lock.Enter();
    record.name = name;
    record.previous = nullptr;
    record.next = objects.first;
    if (record.next)
        record.next->previous = &record;
    objects.first = &record;
    record.listed = true;
    objects.lock.Leave();
}

template <class I>
const char *NameOf() noexcept
{
#ifdef QEB_HPP_RTTI
    return typeid(I).name();
#else
    return nullptr;
#endif
}

using TrapFunction = void(STDMETHODCALLTYPE *)(void *);

// The table a destroyed object's part of interface I points to, slot by
// slot a function that reports the call; Record lies recordOffset bytes
// from the part.
template <class Object, class I>
struct QEB_HPP_LOCAL Traps {
    static inline std::atomic<std::ptrdiff_t> recordOffset{0};

    template <std::size_t Slot>
    [[noreturn]] static void STDMETHODCALLTYPE Trap(void *part) noexcept
    {
        const auto *record = reinterpret_cast<const Record *>(static_cast<char *>(part) + recordOffset.load());
        CalledDestroyed(*record, Slot, NameOf<I>());
    }
    template <std::size_t... Slots>
    static constexpr std::array<TrapFunction, kTrapSlots> Make(std::index_sequence<Slots...>) noexcept
    {
        return {{&Trap<Slots>...}};
    }
    static constexpr std::array<TrapFunction, kTrapSlots> table = Make(std::make_index_sequence<kTrapSlots>{});
};

} // namespace detail::checked
#endif // QEB_HPP_CHECKED

// Writes, in the checked mode, one line naming the objects that Create
// made in the calling file (plugin or program) and that are still alive:
// "qeb: FILE has N objects alive: CLASS (PTR) 1 reference, ..." (nothing
// when there are none); their number. Otherwise it writes nothing and
// returns 0.
QEB_HPP_LOCAL inline std::size_t ReportObjectsAlive() noexcept
{
#ifdef QEB_HPP_CHECKED
    return detail::checked::ReportListed("qeb: ", " has ", " alive");
#else
    return 0;
#endif
}

// ------------------------------------------------------------------------
// qeb::Implements<I...>: IUnknown for a component that implements the
// listed interfaces (each named by QEB_INTERFACE_ID), made with Create:
//
//   class Greeter final : public qeb::Implements<IGreeter> {
//   public:
//       HRESULT STDMETHODCALLTYPE Greet(...) noexcept override;
//   };
//   qeb::Ptr<Greeter> greeter = qeb::Create<Greeter>();
//
// QueryInterface answers IID_IUnknown with the same pointer from every
// interface (the first listed interface's IUnknown), each listed interface
// and the bases its QEB_INTERFACE_ID_DERIVED line names; anything else
// stores null and gives E_NOINTERFACE. The object is born with one
// reference, its creator's, and the Release that takes the count to 0
// deletes it. Implements<IUnknown> is an object with IUnknown alone.
// ------------------------------------------------------------------------
#if defined(__GNUC__) && !defined(__clang__) && !defined(QEB_OWN_IUNKNOWN)
// The platform's IUnknown (Windows) leaves its destructor public, and gcc
// then warns at every class derived from it; these objects are destroyed
// only by their own Release, through the virtual destructor below.
#define QEB_HPP_QUIET_NON_VIRTUAL_DTOR 1
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnon-virtual-dtor"
#endif

template <class First, class... Rest>
class Implements : public First, public Rest... {
    static_assert(sizeof...(Rest) == 0 ||
                      !std::disjunction_v<std::is_same<IUnknown, First>, std::is_same<IUnknown, Rest>...>,
                  "IUnknown is listed alone or not at all: every interface has it");
    static_assert(detail::RequireInterfaceId<First>::value && (detail::RequireInterfaceId<Rest>::value && ...));

public:
    QEB_HPP_LOCAL HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void **ppv) noexcept override
    {
#ifdef QEB_HPP_CHECKED
        if (detail::checked::IsDestroyed(m_refCount.load())) // called on the class, not through a table
            detail::checked::CalledDestroyed(m_checked, 0, nullptr);
#endif
        if (!ppv)
            return E_POINTER;
        void *found = nullptr;
        if (IsEqualIID(iid, IID_IUnknown))
            found = Identity();
        else // the listed interfaces in turn, until one answers
            (void)((found = Find(static_cast<First *>(this), iid)) ||
                   ((found = Find(static_cast<Rest *>(this), iid)) || ...));
        *ppv = found;
        if (!found)
            return E_NOINTERFACE;
        AddRef();
        return S_OK;
    }

    // The count is a std::atomic with the default, sequentially consistent
    // order: it matches the module's interlocked operations, which are full
    // barriers, so whatever a thread did with the object before its Release
    // is seen by the destructor that runs on another thread.
#ifdef QEB_HPP_CHECKED
    QEB_HPP_LOCAL ULONG STDMETHODCALLTYPE AddRef() noexcept override
    {
        const ULONG count = ++m_refCount;
        return count < detail::checked::kDestroying ? count : CheckedAddRef(count);
    }

    QEB_HPP_LOCAL ULONG STDMETHODCALLTYPE Release() noexcept override
    {
        const ULONG count = --m_refCount;
        if (count != 0 && count < detail::checked::kDestroying - 1)
            return count; // another thread may destroy the object from here on
        return CheckedRelease(count);
    }
#else
    ULONG STDMETHODCALLTYPE AddRef() noexcept override { return ++m_refCount; }

    ULONG STDMETHODCALLTYPE Release() noexcept override
    {
        const ULONG count = --m_refCount;
        if (count != 0)
            return count; // another thread may delete the object from here on
        // Pinned at 1 for the destructor: an AddRef/Release pair made while
        // it runs goes to 2 and back to 1, never to 0 again, so it cannot
        // start a second destruction.
        m_refCount = 1;
        delete this;
        return 0;
    }
#endif

    // The object's IUnknown, the same pointer QueryInterface gives for
    // IID_IUnknown. No reference added.
    IUnknown *Identity() noexcept { return static_cast<First *>(this); }

    Implements(const Implements &) = delete;
    Implements &operator=(const Implements &) = delete;

#ifdef QEB_HPP_CHECKED
    // Puts an object that Create made on its file's list.
    QEB_HPP_LOCAL void CheckedList(const char *name) noexcept { detail::checked::List(m_checked, name); }
#endif

protected:
#ifdef QEB_HPP_CHECKED
    Implements() noexcept
    {
        m_checked.identity = Identity();
        m_checked.count = &m_refCount;
    }
#else
    Implements() noexcept = default;
#endif
    virtual ~Implements() = default;

private:
    // I is a listed interface or a base one names.
    template <class I>
    static void *Find(I *pointer, REFIID iid) noexcept
    {
        static_assert(std::is_same_v<I, IUnknown> || detail::RequireInterfaceId<I>::value);
        if constexpr (std::is_same_v<I, IUnknown> || !detail::HasInterfaceId<I>::value) {
            return nullptr; // answered as the identity above; or reported
        } else {
            if (IsEqualIID(iid, IdOf<I>()))
                return pointer;
            using Base = BaseOf<I>;
            if constexpr (std::is_same_v<Base, IUnknown>)
                return nullptr;
            else
                return Find<Base>(pointer, iid);
        }
    }

    std::atomic<ULONG> m_refCount{1};

#ifdef QEB_HPP_CHECKED
    // AddRef and Release off the live counts (see detail::checked).
    QEB_HPP_LOCAL ULONG CheckedAddRef(ULONG count) noexcept
    {
        if (detail::checked::IsDestroying(count))
            return count - detail::checked::kDestroying + 1; // as the ordinary mode's pinned 1
        if (detail::checked::IsDestroyed(count))
            detail::checked::CalledDestroyed(m_checked, 1, nullptr);
        return count;
    }

    QEB_HPP_LOCAL ULONG CheckedRelease(ULONG count) noexcept
    {
        if (count == 0) {
            Destroy();
            return 0;
        }
        if (detail::checked::IsDestroying(count))
            return count - detail::checked::kDestroying + 1;
        if (detail::checked::IsDestroyed(count))
            detail::checked::CalledDestroyed(m_checked, 2, nullptr);
        detail::checked::BelowZero(m_checked);
    }

    // Destroys the object and keeps its storage, each table pointer then
    // pointing at the table of traps for its interface.
    QEB_HPP_LOCAL void Destroy() noexcept
    {
        using detail::checked::Traps;
        m_refCount = detail::checked::kDestroying;
        detail::checked::Unlist(m_checked);
#ifdef QEB_HPP_RTTI
        if (!m_checked.name)
            m_checked.name = typeid(*this).name();
#endif
        std::memcpy(&m_checked.table, static_cast<const void *>(Identity()), sizeof m_checked.table);
        // Everything the burial needs, taken while the object is alive.
        const detail::checked::Record buried = m_checked;
        void *const record = &m_checked;
        void *const count = &m_refCount;
        void *const parts[] = {static_cast<First *>(this), static_cast<Rest *>(this)...};
        const void *const tables[] = {Traps<Implements, First>::table.data(), Traps<Implements, Rest>::table.data()...};
        std::atomic<std::ptrdiff_t> *const offsets[] = {&Traps<Implements, First>::recordOffset,
                                                        &Traps<Implements, Rest>::recordOffset...};
        for (std::size_t i = 0; i < sizeof parts / sizeof parts[0]; ++i)
            offsets[i]->store(static_cast<char *>(record) - static_cast<char *>(parts[i]));
        this->~Implements();
        new (count) std::atomic<ULONG>(detail::checked::kDestroyed);
        detail::checked::Bury(*new (record) detail::checked::Record(buried));
        for (std::size_t i = 0; i < sizeof parts / sizeof parts[0]; ++i)
            std::memcpy(parts[i], &tables[i], sizeof tables[i]);
    }

    detail::checked::Record m_checked;
#endif
};

#ifdef QEB_HPP_QUIET_NON_VIRTUAL_DTOR
#pragma GCC diagnostic pop
#undef QEB_HPP_QUIET_NON_VIRTUAL_DTOR
#endif

// Makes a T with the given constructor arguments and hands over the
// reference it is born with. Empty when memory is exhausted or the
// constructor throws; nothing is left allocated then.
template <class T, class... Args>
QEB_HPP_LOCAL Ptr<T> Create(Args &&...args) noexcept
{
    Ptr<T> made;
#ifdef QEB_HPP_EXCEPTIONS
    try {
        made.Attach(new (std::nothrow) T(std::forward<Args>(args)...));
    } catch (...) {
        // A throwing constructor: the new-expression has freed the memory.
    }
#else
    made.Attach(new (std::nothrow) T(std::forward<Args>(args)...));
#endif
#ifdef QEB_HPP_CHECKED
    if (made)
        made->CheckedList(detail::checked::NameOf<T>());
#endif
    return made;
}

// Runs body (which returns an HRESULT) and turns an exception into a
// result: E_OUTOFMEMORY for std::bad_alloc, E_FAIL for anything else. For
// the methods of a component whose code may throw, since no exception may
// leave a call made through an interface. Without exceptions it is the
// body's result.
template <class Body>
HRESULT CallSafely(Body &&body) noexcept
{
#ifdef QEB_HPP_EXCEPTIONS
    try {
        return std::forward<Body>(body)();
    } catch (const std::bad_alloc &) {
        return E_OUTOFMEMORY;
    } catch (...) {
        return E_FAIL;
    }
#else
    return std::forward<Body>(body)();
#endif
}

// The name of a result code the module and these helpers give ("S_OK",
// "E_FAIL", ...), for messages; for any other code its number, as
// "0x80070005". That text lives in storage of the calling thread, used in
// turn by its next calls: it stays as it is until the same thread has
// named eight more such codes, so one message can name several.
namespace detail {
constexpr int kResultNumbers = 8;
}
inline const char *ResultName(HRESULT hr) noexcept
{
    switch (hr) {
    case S_OK: return "S_OK";
    case S_FALSE: return "S_FALSE";
    case E_NOINTERFACE: return "E_NOINTERFACE";
    case E_POINTER: return "E_POINTER";
    case E_FAIL: return "E_FAIL";
    case E_OUTOFMEMORY: return "E_OUTOFMEMORY";
    default: break;
    }
    thread_local char numbers[detail::kResultNumbers][16];
    thread_local unsigned next = 0;
    char *text = numbers[next++ % detail::kResultNumbers];
    std::snprintf(text, sizeof numbers[0], "0x%08X", static_cast<unsigned>(hr));
    return text;
}

// ------------------------------------------------------------------------
// Registry calls typed by interface. Each takes the registry as the
// qeb::Ptr<IQEB> that Module::GetQEB fills or as an IQEB *, and an object
// as a pointer to any of its interfaces or to its component class, or as
// a qeb::Ptr of one. A null registry gives E_POINTER.
//
//   RegisterObject(registry, key, object)
//   UnregisterObject(registry, key)
//   QueryObject(registry, key, ptr)         into ptr, the result returned
//   ptr = QueryObject<T>(registry, key, &hr)  the same in one call
// ------------------------------------------------------------------------

// The object's IUnknown for a pointer to any of its interfaces, or to a
// component made with Implements.
template <class T>
IUnknown *UnknownOf(T *object) noexcept
{
    if constexpr (std::is_convertible_v<T *, IUnknown *>)
        return object;
    else
        return object ? object->Identity() : nullptr;
}

// RegisterObject(key, object) through any interface of the object.
template <class T>
HRESULT RegisterObject(IQEB *registry, const GUID &key, T *object) noexcept
{
    if (!registry)
        return E_POINTER;
    return registry->RegisterObject(key, UnknownOf(object));
}
template <class T>
HRESULT RegisterObject(IQEB *registry, const GUID &key, const Ptr<T> &object) noexcept
{
    return RegisterObject(registry, key, object.Get());
}
template <class T>
HRESULT RegisterObject(const Ptr<IQEB> &registry, const GUID &key, T *object) noexcept
{
    return RegisterObject(registry.Get(), key, object);
}
template <class T>
HRESULT RegisterObject(const Ptr<IQEB> &registry, const GUID &key, const Ptr<T> &object) noexcept
{
    return RegisterObject(registry.Get(), key, object.Get());
}

inline HRESULT UnregisterObject(IQEB *registry, const GUID &key) noexcept
{
    if (!registry)
        return E_POINTER;
    return registry->UnregisterObject(key);
}
inline HRESULT UnregisterObject(const Ptr<IQEB> &registry, const GUID &key) noexcept
{
    return UnregisterObject(registry.Get(), key);
}

// QueryObject(key), then QueryInterface for T on what it found: object
// then holds the stored object as T, or nothing on a failure. The result is
// QueryObject's on its failures (E_FAIL for a key not registered), else
// QueryInterface's (E_NOINTERFACE for an object without T). Object lets go
// of what it held only after the registry has answered, so that it may be
// the pointer that keeps the registry alive (a walk from one registry to
// the next one stored in it), also when it is the registry argument itself.
template <class T>
HRESULT QueryObject(IQEB *registry, const GUID &key, Ptr<T> &object) noexcept
{
    Ptr<IUnknown> found;
    const HRESULT hr = registry ? registry->QueryObject(key, found.Put()) : E_POINTER;
    if (FAILED(hr)) {
        object.Reset();
        return hr;
    }
    if constexpr (std::is_same_v<T, IUnknown>) {
        object = std::move(found);
        return hr;
    } else {
        return found.Query(object);
    }
}
template <class T>
HRESULT QueryObject(const Ptr<IQEB> &registry, const GUID &key, Ptr<T> &object) noexcept
{
    return QueryObject(registry.Get(), key, object);
}

// The same in one call: the stored object as T, or an empty pointer, with
// the result in *result if result is not null (S_OK, E_FAIL for a key not
// registered, E_NOINTERFACE for an object without T).
template <class T>
Ptr<T> QueryObject(IQEB *registry, const GUID &key, HRESULT *result = nullptr) noexcept
{
    Ptr<T> object;
    const HRESULT hr = QueryObject(registry, key, object);
    if (result)
        *result = hr;
    return object;
}
template <class T>
Ptr<T> QueryObject(const Ptr<IQEB> &registry, const GUID &key, HRESULT *result = nullptr) noexcept
{
    return QueryObject<T>(registry.Get(), key, result);
}

// ------------------------------------------------------------------------
// The loaders' parts: text of any length, and the platform's loader.
// ------------------------------------------------------------------------
namespace detail {

// Text in memory from malloc, for the loaders' paths and messages; "" when
// there is none.
class Text {
public:
    Text() noexcept = default;
    Text(const Text &) = delete;
    Text &operator=(const Text &) = delete;
    Text(Text &&other) noexcept : m_text(std::exchange(other.m_text, nullptr)) {}
    Text &operator=(Text &&other) noexcept
    {
        Text(std::move(other)).Swap(*this);
        return *this;
    }
    ~Text() { std::free(m_text); }

    // The parts joined (they may be this text's own); false, and the text
    // empty, without memory.
    bool Assign(std::initializer_list<const char *> parts) noexcept
    {
        std::size_t length = 0;
        for (const char *part : parts)
            length += std::strlen(part);
        char *text = static_cast<char *>(std::malloc(length + 1));
        if (text) {
            char *end = text;
            for (const char *part : parts) {
                const std::size_t size = std::strlen(part);
                std::memcpy(end, part, size);
                end += size;
            }
            *end = '\0';
        }
        std::free(m_text);
        m_text = text;
        return text != nullptr;
    }

    void Clear() noexcept
    {
        std::free(m_text);
        m_text = nullptr;
    }

    const char *Get() const noexcept { return m_text ? m_text : ""; }
    void Swap(Text &other) noexcept { std::swap(m_text, other.m_text); }

private:
    char *m_text = nullptr;
};

// The platform's loader: open, close and find, each failure with the
// platform's reason. Paths are UTF-8 on every platform.
#if defined(_WIN32)
using LibraryHandle = HMODULE;

// The system's message for an error code, in UTF-8, and its number.
inline void SystemReason(DWORD code, Text &reason) noexcept
{
    char number[40];
    std::snprintf(number, sizeof number, "(error %lu)", static_cast<unsigned long>(code));
    wchar_t *message = nullptr;
    DWORD length = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                      FORMAT_MESSAGE_IGNORE_INSERTS,
                                  nullptr, code, 0, reinterpret_cast<wchar_t *>(&message), 0, nullptr);
    while (length > 0 && (message[length - 1] == L'\n' || message[length - 1] == L'\r' || message[length - 1] == L' '))
        --length;
    const int size = length ? WideCharToMultiByte(CP_UTF8, 0, message, static_cast<int>(length), nullptr, 0,
                                                  nullptr, nullptr)
                            : 0;
    char *text = size > 0 ? static_cast<char *>(std::malloc(static_cast<std::size_t>(size) + 1)) : nullptr;
    if (text) {
        WideCharToMultiByte(CP_UTF8, 0, message, static_cast<int>(length), text, size, nullptr, nullptr);
        text[size] = '\0';
        reason.Assign({text, " ", number});
        std::free(text);
    } else {
        reason.Assign({"no message ", number});
    }
    if (message)
        LocalFree(message);
}

inline LibraryHandle OpenLibrary(const char *path, Text &reason) noexcept
{
    // Through the wide API, so that any name the file system holds can be
    // given in UTF-8.
    const int size = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, path, -1, nullptr, 0);
    if (size <= 0) {
        reason.Assign({"the path is not valid UTF-8"});
        return nullptr;
    }
    wchar_t *wide = static_cast<wchar_t *>(std::malloc(sizeof(wchar_t) * static_cast<std::size_t>(size)));
    if (!wide) {
        reason.Assign({"no memory"});
        return nullptr;
    }
    MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, path, -1, wide, size);
    const HMODULE handle = LoadLibraryW(wide);
    const DWORD code = handle ? 0 : GetLastError();
    std::free(wide);
    if (!handle)
        SystemReason(code, reason);
    return handle;
}

inline void CloseLibrary(LibraryHandle handle) noexcept { FreeLibrary(handle); }

inline void *FindInLibrary(LibraryHandle handle, const char *, const char *name, Text &reason) noexcept
{
    void *symbol = reinterpret_cast<void *>(GetProcAddress(handle, name));
    if (!symbol)
        SystemReason(GetLastError(), reason);
    return symbol;
}
#else
using LibraryHandle = void *;

// dlerror's message, right after the failed call. It starts with the path
// ("PATH: cannot open shared object file: ..."), which the loaders' own
// message names already: the reason is what follows it.
inline void LoaderReason(const char *path, Text &reason) noexcept
{
    const char *message = dlerror();
    if (!message) {
        reason.Assign({"no message"});
        return;
    }
    const std::size_t length = std::strlen(path);
    const char *at = length ? std::strstr(message, path) : nullptr;
    if (at && at[length] == ':' && at[length + 1] == ' ')
        message = at + length + 2;
    reason.Assign({message});
}

inline LibraryHandle OpenLibrary(const char *path, Text &reason) noexcept
{
    LibraryHandle handle = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (!handle)
        LoaderReason(path, reason);
    return handle;
}

inline void CloseLibrary(LibraryHandle handle) noexcept { dlclose(handle); }

inline void *FindInLibrary(LibraryHandle handle, const char *path, const char *name, Text &reason) noexcept
{
    dlerror(); // cleared, so that the message found after a failure is this call's
    void *symbol = dlsym(handle, name);
    if (!symbol)
        LoaderReason(path, reason);
    return symbol;
}
#endif

} // namespace detail

// ------------------------------------------------------------------------
// qeb::Library: a shared library opened by path (dlopen, LoadLibrary), for
// a host's plugins; qeb::Module below is the qeb module opened this way.
// Paths are UTF-8, of any length (on Windows loaded through the wide API).
// Open and Find report failures in Error(): what failed, naming the path
// once, whole, then the platform's reason:
//
//   cannot load /opt/x/libqeb.so: cannot open shared object file: No such file or directory
//   C:\x\plugin.dll has no entry point StartPlugin: The specified procedure could not be found. (error 127)
//
// A Library moves (it can be returned and kept in a std::vector); the one
// moved from holds no library. The path and the messages are kept in memory
// from malloc; without memory Open fails, and Error() says so.
// ------------------------------------------------------------------------
class Library {
public:
    Library() noexcept = default;
    ~Library() { Close(); }
    Library(const Library &) = delete;
    Library &operator=(const Library &) = delete;

    Library(Library &&other) noexcept
        : m_handle(std::exchange(other.m_handle, nullptr)), m_path(std::move(other.m_path)),
          m_error(std::move(other.m_error)), m_errorLost(std::exchange(other.m_errorLost, false))
    {
    }
    // The library held before is closed first.
    Library &operator=(Library &&other) noexcept
    {
        if (this != &other) {
            Close();
            m_handle = std::exchange(other.m_handle, nullptr);
            m_path = std::move(other.m_path);
            m_error = std::move(other.m_error);
            m_errorLost = std::exchange(other.m_errorLost, false);
        }
        return *this;
    }

    // A library opened before is closed first.
    bool Open(const char *path) noexcept
    {
        Close();
        m_error.Clear();
        m_errorLost = false;
        if (!path) {
            Fail({"no path given"});
            return false;
        }
        // The loaders take "" for the program itself (dlopen) or fail with
        // a reason that does not say so.
        if (!*path) {
            Fail({"cannot load \"\": empty path"});
            return false;
        }
        if (!m_path.Assign({path})) {
            Fail({"cannot load ", path, ": no memory"});
            return false;
        }
        detail::Text reason;
        m_handle = detail::OpenLibrary(path, reason);
        if (!m_handle) {
            Fail({"cannot load ", path, ": ", reason.Get()});
            m_path.Clear();
            return false;
        }
        return true;
    }

    void Close() noexcept
    {
        if (m_handle)
            detail::CloseLibrary(m_handle);
        m_handle = nullptr;
        m_path.Clear();
    }

    bool IsOpen() const noexcept { return m_handle != nullptr; }

    // The exported function called name, as type F (a function pointer
    // type), or null.
    template <class F>
    F Find(const char *name) noexcept
    {
        static_assert(std::is_pointer_v<F> && std::is_function_v<std::remove_pointer_t<F>>, "F is a function pointer");
        if (!name) {
            Fail({"no entry point name given"});
            return nullptr;
        }
        if (!m_handle) {
            Fail({"no library open to find ", name, " in"});
            return nullptr;
        }
        detail::Text reason;
        void *symbol = detail::FindInLibrary(m_handle, m_path.Get(), name, reason);
        if (!symbol)
            Fail({m_path.Get(), " has no entry point ", name, ": ", reason.Get()});
        return reinterpret_cast<F>(symbol);
    }

    // Why the last Open or Find failed; empty after Open succeeded.
    const char *Error() const noexcept { return m_errorLost ? "no memory for the message" : m_error.Get(); }

private:
    void Fail(std::initializer_list<const char *> parts) noexcept { m_errorLost = !m_error.Assign(parts); }

    detail::LibraryHandle m_handle = nullptr;
    detail::Text m_path; // as given to Open, for the messages
    detail::Text m_error;
    bool m_errorLost = false;
};

// ------------------------------------------------------------------------
// qeb::Module: the qeb module opened by path, as a host loads it, and its
// three entry points.
//
//   qeb::Module module;
//   if (!module.Load(path)) { puts(module.Error()); return 1; }
//   module.Initialize();
//   qeb::Ptr<IQEB> registry;
//   module.GetQEB(registry);
//
// Unload (or the destructor) unloads it without calling Finalize; the
// module then releases its registry itself. Every pointer obtained from the
// registry must be released before, since the registry's code goes with
// the module.
//
// A Module moves as a Library does. The one moved from is inert:
// IsLoaded() is false, its entry points answer E_FAIL, and its destruction
// unloads nothing. Moving one over a loaded Module unloads that one's
// module first.
// ------------------------------------------------------------------------
class Module {
public:
    Module() noexcept = default;
    Module(const Module &) = delete;
    Module &operator=(const Module &) = delete;

    Module(Module &&other) noexcept
        : m_library(std::move(other.m_library)), m_initialize(std::exchange(other.m_initialize, nullptr)),
          m_finalize(std::exchange(other.m_finalize, nullptr)), m_getQEB(std::exchange(other.m_getQEB, nullptr))
    {
    }
    Module &operator=(Module &&other) noexcept
    {
        if (this != &other) {
            Unload();
            m_library = std::move(other.m_library);
            m_initialize = std::exchange(other.m_initialize, nullptr);
            m_finalize = std::exchange(other.m_finalize, nullptr);
            m_getQEB = std::exchange(other.m_getQEB, nullptr);
        }
        return *this;
    }

    // Opens the module at path and finds Initialize, Finalize and GetQEB.
    // False if the file cannot be loaded or lacks one of them; Error() then
    // says why and nothing stays loaded. A module loaded before is unloaded
    // first.
    bool Load(const char *path) noexcept
    {
        Unload();
        if (!m_library.Open(path))
            return false;
        m_initialize = m_library.Find<PFN_Initialize>("Initialize");
        m_finalize = m_initialize ? m_library.Find<PFN_Finalize>("Finalize") : nullptr;
        m_getQEB = m_finalize ? m_library.Find<PFN_GetQEB>("GetQEB") : nullptr;
        if (!m_getQEB) {
            m_initialize = nullptr;
            m_finalize = nullptr;
            m_library.Close();
            return false;
        }
        return true;
    }

    void Unload() noexcept
    {
        m_initialize = nullptr;
        m_finalize = nullptr;
        m_getQEB = nullptr;
        m_library.Close();
    }

    bool IsLoaded() const noexcept { return m_library.IsOpen(); }

    // Why the last Load failed; empty after one that succeeded.
    const char *Error() const noexcept { return m_library.Error(); }

    // The entry points; E_FAIL when no module is loaded.
    HRESULT Initialize() const noexcept { return m_initialize ? m_initialize() : E_FAIL; }
    HRESULT Finalize() const noexcept { return m_finalize ? m_finalize() : E_FAIL; }
    // registry is emptied first, then holds the registry on S_OK.
    HRESULT GetQEB(Ptr<IQEB> &registry) const noexcept
    {
        registry.Reset();
        return m_getQEB ? m_getQEB(registry.Put()) : E_FAIL;
    }

private:
    Library m_library;
    PFN_Initialize m_initialize = nullptr;
    PFN_Finalize m_finalize = nullptr;
    PFN_GetQEB m_getQEB = nullptr;
};

// ========================================================================
// Watching the registry (IQEBWatch, since 1.1): the snapshot as a range, a
// tracker that follows one key, and a wait for a key with a deadline. Each
// needs a module of 1.1 or later and says so otherwise (E_NOINTERFACE).
//
//   qeb::Snapshot snapshot;
//   qeb::TakeSnapshot(registry, snapshot);
//   for (const auto &[key, object] : snapshot) ...   // GUID, Ptr<IUnknown>
//
//   qeb::Tracker<IGreeter> greeter;
//   greeter.Start(registry, CLSID_Greeter, [](const qeb::Ptr<IGreeter> &now) { ... });
//   greeter.Current()                                 // the object, or empty
//
//   qeb::Ptr<IGreeter> found;
//   qeb::WaitForObject(registry, CLSID_Greeter, std::chrono::seconds(5), found)
//       == qeb::WaitResult::Object
// ========================================================================
QEB_INTERFACE_ID(::IQEBWatch, IID_IQEBWatch);
QEB_INTERFACE_ID(::IQEBSink, IID_IQEBSink);
QEB_INTERFACE_ID(::IQEBSnapshot, IID_IQEBSnapshot);

namespace detail {

inline HRESULT WatchOf(IQEB *registry, Ptr<IQEBWatch> &watch) noexcept
{
    if (!registry) {
        watch.Reset();
        return E_POINTER;
    }
    return Ptr<IQEB>(registry).Query(watch);
}

} // namespace detail

// The registry's entries as one call took them, in key order: a range of
// Entry (key and object), each object with one reference for the reader.
class Snapshot {
public:
    struct Entry {
        GUID key;
        Ptr<IUnknown> object;
    };

    class Iterator {
    public:
        Iterator(const Snapshot *snapshot, ULONG index) noexcept : m_snapshot(snapshot), m_index(index) {}
        Entry operator*() const noexcept { return m_snapshot->At(m_index); }
        Iterator &operator++() noexcept
        {
            ++m_index;
            return *this;
        }
        bool operator==(const Iterator &other) const noexcept { return m_index == other.m_index; }
        bool operator!=(const Iterator &other) const noexcept { return m_index != other.m_index; }

    private:
        const Snapshot *m_snapshot;
        ULONG m_index;
    };

    Snapshot() noexcept = default;

    // Takes over what snapshot holds (empty for null).
    explicit Snapshot(Ptr<IQEBSnapshot> snapshot) noexcept : m_snapshot(std::move(snapshot))
    {
        if (!m_snapshot || FAILED(m_snapshot->GetCount(&m_count)))
            m_count = 0;
    }

    ULONG size() const noexcept { return m_count; }
    bool empty() const noexcept { return m_count == 0; }
    Iterator begin() const noexcept { return Iterator(this, 0); }
    Iterator end() const noexcept { return Iterator(this, m_count); }

    // The entry at index (< size()).
    Entry At(ULONG index) const noexcept
    {
        Entry entry{};
        if (m_snapshot)
            m_snapshot->GetEntry(index, &entry.key, entry.object.Put());
        return entry;
    }

private:
    Ptr<IQEBSnapshot> m_snapshot;
    ULONG m_count = 0;
};

// Fills snapshot with every entry of registry: GetSnapshot's result, or
// E_NOINTERFACE from a module older than 1.1; snapshot is empty on failure.
inline HRESULT TakeSnapshot(IQEB *registry, Snapshot &snapshot) noexcept
{
    snapshot = Snapshot();
    Ptr<IQEBWatch> watch;
    HRESULT hr = detail::WatchOf(registry, watch);
    if (FAILED(hr))
        return hr;
    Ptr<IQEBSnapshot> taken;
    hr = watch->GetSnapshot(taken.Put());
    if (SUCCEEDED(hr))
        snapshot = Snapshot(std::move(taken));
    return hr;
}
inline HRESULT TakeSnapshot(const Ptr<IQEB> &registry, Snapshot &snapshot) noexcept
{
    return TakeSnapshot(registry.Get(), snapshot);
}

namespace detail {

// What a Tracker advises: it keeps the current object and the callback, and
// nothing of the Tracker, so that a Tracker destroyed from inside its own
// callback, or "closed" arriving on another thread beside a delivery, finds
// only this object, which the registry holds until the call returns.
template <class T>
class TrackerSink : public Implements<IQEBSink> {
public:
    void STDMETHODCALLTYPE OnRegistered(GUID, IUnknown *pObject) noexcept override
    {
        Ptr<T> now;
        if (pObject)
            Ptr<IUnknown>(pObject).Query(now);
        Changed(now);
    }
    void STDMETHODCALLTYPE OnUnregistering(GUID, IUnknown *) noexcept override { Changed(Ptr<T>()); }
    // Only an atomic flag: it may run beside the other two.
    void STDMETHODCALLTYPE OnClosed() noexcept override { m_closed = true; }

    Ptr<T> Current() const noexcept
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        return m_current;
    }
    bool Closed() const noexcept { return m_closed; }

protected:
    virtual void Call(const Ptr<T> &) noexcept {}

private:
    void Changed(const Ptr<T> &now) noexcept
    {
        Ptr<T> old(now); // its AddRef: no call into an object under the mutex
        {
            std::lock_guard<std::mutex> guard(m_mutex);
            m_current.Swap(old);
        }
        Call(now);
        // old goes here, after the callback, outside the mutex
    }

    mutable std::mutex m_mutex; // m_current, read by Current() on any thread
    Ptr<T> m_current;
    std::atomic<bool> m_closed{false};
};

template <class T, class F>
class CallingTrackerSink final : public TrackerSink<T> {
public:
    explicit CallingTrackerSink(F callback) : m_callback(std::move(callback)) {}

private:
    void Call(const Ptr<T> &now) noexcept override { m_callback(now); }
    F m_callback;
};

} // namespace detail

// Follows the object registered under one key, as T: Current() is that
// object, or empty while none is registered (or it has no T). The callback,
// if given, is called with the new current object on each change, on the
// thread that made it, under the registry's lock (so it sees the changes in
// order, one at a time, and may call the registry; it may Stop or destroy
// the tracker). Start tells it of an object already registered before it
// returns. Stop, or the destructor, unadvises: no call begins after it.
// Closed() turns true when the module lets go of the registry (Finalize or
// the unload); the tracker goes on following the registry its holders keep.
// A Tracker is used from one thread at a time; Current() and Closed() from
// any.
template <class T>
class Tracker {
public:
    Tracker() noexcept = default;
    Tracker(const Tracker &) = delete;
    Tracker &operator=(const Tracker &) = delete;
    ~Tracker() { Stop(); }

    // S_OK; E_POINTER for a null registry; E_NOINTERFACE from a module
    // older than 1.1; E_OUTOFMEMORY. Stops first what it followed before.
    template <class F>
    HRESULT Start(IQEB *registry, const GUID &key, F callback) noexcept
    {
        Stop();
        return Advise(registry, key, Create<detail::CallingTrackerSink<T, F>>(std::move(callback)));
    }
    HRESULT Start(IQEB *registry, const GUID &key) noexcept
    {
        Stop();
        return Advise(registry, key, Create<detail::TrackerSink<T>>());
    }
    template <class... F>
    HRESULT Start(const Ptr<IQEB> &registry, const GUID &key, F... callback) noexcept
    {
        return Start(registry.Get(), key, std::move(callback)...);
    }

    void Stop() noexcept
    {
        if (m_watch && m_sink)
            m_watch->Unadvise(m_cookie);
        m_sink.Reset();
        m_watch.Reset();
    }

    Ptr<T> Current() const noexcept { return m_sink ? m_sink->Current() : Ptr<T>(); }
    bool Closed() const noexcept { return m_sink && m_sink->Closed(); }
    bool IsStarted() const noexcept { return m_sink != nullptr; }

private:
    template <class Sink>
    HRESULT Advise(IQEB *registry, const GUID &key, Ptr<Sink> sink) noexcept
    {
        Ptr<IQEBWatch> watch;
        const HRESULT hr = detail::WatchOf(registry, watch);
        if (FAILED(hr))
            return hr;
        if (!sink)
            return E_OUTOFMEMORY;
        // Held before Advise: the callback may Stop the tracker from the
        // calls Advise makes, with the cookie Advise writes before them.
        m_watch = watch;
        m_sink = std::move(sink);
        detail::TrackerSink<T> *advised = m_sink.Get();
        const HRESULT advisedHr = watch->Advise(&key, advised, &m_cookie);
        if (FAILED(advisedHr) && m_sink.Get() == advised) {
            m_sink.Reset();
            m_watch.Reset();
        }
        return advisedHr;
    }

    Ptr<IQEBWatch> m_watch;
    Ptr<detail::TrackerSink<T>> m_sink;
    ULONG m_cookie = 0;
};

// What WaitForObject ended with.
enum class WaitResult {
    Object,  // found; the object is in the caller's pointer
    Timeout, // the deadline passed first
    Closed,  // the module let go of the registry (Finalize, the unload) first
    Failed   // see the result: E_POINTER, E_NOINTERFACE (module older than
             // 1.1, or the object has no T), E_OUTOFMEMORY
};

namespace detail {

class WaitSink final : public Implements<IQEBSink> {
public:
    void STDMETHODCALLTYPE OnRegistered(GUID, IUnknown *pObject) noexcept override
    {
        Ptr<IUnknown> object(pObject); // AddRef and Release outside the mutex
        {
            std::lock_guard<std::mutex> guard(m_mutex);
            if (!m_found)
                m_found.Swap(object);
        }
        m_changed.notify_all();
    }
    void STDMETHODCALLTYPE OnUnregistering(GUID, IUnknown *) noexcept override {}
    // May run beside OnRegistered, on Finalize's thread: both only take the
    // mutex for a moment.
    void STDMETHODCALLTYPE OnClosed() noexcept override
    {
        {
            std::lock_guard<std::mutex> guard(m_mutex);
            m_closed = true;
        }
        m_changed.notify_all();
    }

    // Waits until an object came, "closed" came, or the deadline.
    WaitResult Wait(std::chrono::steady_clock::time_point deadline, Ptr<IUnknown> &found) noexcept
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_changed.wait_until(lock, deadline, [this] { return m_found || m_closed; });
        found.Swap(m_found); // found is empty: no AddRef or Release under the mutex
        if (found)
            return WaitResult::Object;
        return m_closed ? WaitResult::Closed : WaitResult::Timeout;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    Ptr<IUnknown> m_found;
    bool m_closed = false;
};

// Now plus timeout, without overflow: a timeout beyond a century, such as
// milliseconds::max(), counts as a century (the standard library may add it
// to the system clock too); one below zero as zero.
inline std::chrono::steady_clock::time_point DeadlineAfter(std::chrono::milliseconds timeout) noexcept
{
    constexpr std::chrono::milliseconds kCentury = std::chrono::hours(24 * 365 * 100);
    const auto now = std::chrono::steady_clock::now();
    if (timeout <= std::chrono::milliseconds::zero())
        return now;
    return now + (timeout < kCentury ? timeout : kCentury);
}

} // namespace detail

// Waits, at most timeout, for an object under key, and fills object with it
// as T. Returns at once if one is registered, or if the module has let go
// of the registry already; never later than "closed". milliseconds::max()
// waits until one of these. On Failed, *result (if given) says why; object
// is empty on anything but Object.
template <class T>
WaitResult WaitForObject(IQEB *registry, const GUID &key, std::chrono::milliseconds timeout, Ptr<T> &object,
                         HRESULT *result = nullptr) noexcept
{
    object.Reset();
    const auto deadline = detail::DeadlineAfter(timeout);
    HRESULT hr;
    WaitResult outcome = WaitResult::Failed;
    Ptr<IQEBWatch> watch;
    Ptr<detail::WaitSink> sink;
    if (SUCCEEDED(hr = detail::WatchOf(registry, watch))) {
        sink = Create<detail::WaitSink>();
        ULONG cookie = 0;
        if (!sink)
            hr = E_OUTOFMEMORY;
        else if (SUCCEEDED(hr = watch->Advise(&key, sink.Get(), &cookie))) {
            Ptr<IUnknown> found;
            outcome = sink->Wait(deadline, found);
            watch->Unadvise(cookie);
            if (outcome == WaitResult::Object && FAILED(hr = found.Query(object)))
                outcome = WaitResult::Failed;
        }
    }
    if (result)
        *result = hr;
    return outcome;
}
template <class T>
WaitResult WaitForObject(const Ptr<IQEB> &registry, const GUID &key, std::chrono::milliseconds timeout,
                         Ptr<T> &object, HRESULT *result = nullptr) noexcept
{
    return WaitForObject(registry.Get(), key, timeout, object, result);
}

} // namespace qeb

#undef QEB_HPP_EXCEPTIONS
#undef QEB_HPP_LOCAL

#endif // C++17
#endif // QEB_HPP
