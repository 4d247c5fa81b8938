// SPDX-License-Identifier: MIT
//
// qeb.hpp - C++ helpers for the hosts and components of qeb (C++17,
// header-only; nothing here is part of the module or exported by it).
//
//   qeb::Ptr<T>                an owning interface pointer
//   QEB_INTERFACE_ID(I, iid)   the identifier of an interface, named once
//   qeb::Implements<I...>      IUnknown for a component, and qeb::Create
//   qeb::CallSafely(body)      an exception turned into an HRESULT
//   qeb::ResultName(hr)        "S_OK", "E_FAIL", ... for messages
//   qeb::Library, qeb::Module  a plugin, and the module, loaded by path
//   qeb::QueryObject ...       registry calls typed by interface
//
// Nothing here throws, and no exception leaves a call made through an
// interface: failures are HRESULTs, as at the module's own boundary.
#ifndef QEB_HPP
#define QEB_HPP

#include "qeb.h"

#include <atomic>
#include <cstddef>
#include <cstdio>
#include <new>
#include <type_traits>
#include <utility>

#if !defined(_WIN32)
#include <dlfcn.h>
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

template <class I>
const GUID &IdOf() noexcept
{
    return QebInterfaceIdOf(InterfaceTag<I>{});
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
// ------------------------------------------------------------------------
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

    ~Ptr() { Reset(); }

    // Through a copy, so that assigning a pointer to itself, or to one that
    // only the old reference kept alive, releases nothing too early.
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

    // Empties the pointer first, then releases: a Release that reaches this
    // pointer again finds it empty.
    void Reset() noexcept
    {
        T *old = m_p;
        m_p = nullptr;
        if (old)
            old->Release();
    }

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
    // gave, or nothing when it failed; the object's own result. E_POINTER
    // if this pointer is empty. Target lets go of what it held only after
    // the query, so that it may be this pointer itself (p.Query(p), to
    // reach the object's identity from any of its interfaces).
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

// Pointers compare as the pointers they hold (Ptr<T> against Ptr<T>, or
// against nullptr through the conversion from nullptr).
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

public:
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void **ppv) noexcept override
    {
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

    // The object's IUnknown, the same pointer QueryInterface gives for
    // IID_IUnknown. No reference added.
    IUnknown *Identity() noexcept { return static_cast<First *>(this); }

    Implements(const Implements &) = delete;
    Implements &operator=(const Implements &) = delete;

protected:
    Implements() noexcept = default;
    virtual ~Implements() = default;

private:
    template <class I>
    static void *Find(I *pointer, REFIID iid) noexcept
    {
        if constexpr (std::is_same_v<I, IUnknown>) {
            return nullptr; // answered as the identity above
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
};

#ifdef QEB_HPP_QUIET_NON_VIRTUAL_DTOR
#pragma GCC diagnostic pop
#undef QEB_HPP_QUIET_NON_VIRTUAL_DTOR
#endif

// Makes a T with the given constructor arguments and hands over the
// reference it is born with. Empty when memory is exhausted or the
// constructor throws; nothing is left allocated then.
template <class T, class... Args>
Ptr<T> Create(Args &&...args) noexcept
{
    Ptr<T> made;
    try {
        made.Attach(new (std::nothrow) T(std::forward<Args>(args)...));
    } catch (...) {
        // A throwing constructor: the new-expression has freed the memory.
    }
    return made;
}

// Runs body (which returns an HRESULT) and turns an exception into a
// result: E_OUTOFMEMORY for std::bad_alloc, E_FAIL for anything else. For
// the methods of a component whose code may throw, since no exception may
// leave a call made through an interface.
template <class Body>
HRESULT CallSafely(Body &&body) noexcept
{
    try {
        return std::forward<Body>(body)();
    } catch (const std::bad_alloc &) {
        return E_OUTOFMEMORY;
    } catch (...) {
        return E_FAIL;
    }
}

// The name of a result code the module and these helpers give ("S_OK",
// "E_FAIL", ...), for messages; "unknown result" for any other.
inline const char *ResultName(HRESULT hr) noexcept
{
    switch (hr) {
    case S_OK: return "S_OK";
    case S_FALSE: return "S_FALSE";
    case E_NOINTERFACE: return "E_NOINTERFACE";
    case E_POINTER: return "E_POINTER";
    case E_FAIL: return "E_FAIL";
    case E_OUTOFMEMORY: return "E_OUTOFMEMORY";
    default: return "unknown result";
    }
}

// ------------------------------------------------------------------------
// Registry calls typed by interface. Each takes the registry's IQEB.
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

inline HRESULT UnregisterObject(IQEB *registry, const GUID &key) noexcept
{
    if (!registry)
        return E_POINTER;
    return registry->UnregisterObject(key);
}

// QueryObject(key), then QueryInterface for T on what it found: object
// then holds the stored object as T, or nothing on a failure. The result is
// QueryObject's on its failures (E_FAIL for a key not registered), else
// QueryInterface's (E_NOINTERFACE for an object without T). Object lets go
// of what it held only after the registry has answered, so that it may be
// the pointer that keeps the registry alive (a walk from one registry to
// the next one stored in it).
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

// ------------------------------------------------------------------------
// qeb::Library: a shared library opened by path (dlopen, LoadLibrary), for
// a host's plugins; qeb::Module below is the qeb module opened this way.
// Open and Find report failures in Error(): what was asked for, the path or
// the name, and the platform's message. Nothing here allocates.
// ------------------------------------------------------------------------
class Library {
public:
    Library() noexcept = default;
    ~Library() { Close(); }
    Library(const Library &) = delete;
    Library &operator=(const Library &) = delete;

    // A library opened before is closed first.
    bool Open(const char *path) noexcept
    {
        Close();
        m_error[0] = '\0';
        if (!path) {
            Describe("no path given", "", "", "");
            return false;
        }
        m_handle = OpenPath(path);
        if (!m_handle) {
            DescribeFailure("cannot load ", path, "");
            return false;
        }
        std::snprintf(m_path, sizeof m_path, "%s", path);
        return true;
    }

    void Close() noexcept
    {
        if (m_handle)
            ClosePath(m_handle);
        m_handle = nullptr;
        m_path[0] = '\0';
    }

    bool IsOpen() const noexcept { return m_handle != nullptr; }

    // The exported function called name, as type F (a function pointer
    // type), or null.
    template <class F>
    F Find(const char *name) noexcept
    {
        static_assert(std::is_pointer_v<F> && std::is_function_v<std::remove_pointer_t<F>>, "F is a function pointer");
        void *symbol = m_handle ? Symbol(m_handle, name) : nullptr;
        if (!symbol) {
            if (m_handle)
                DescribeFailure(m_path, " has no entry point ", name);
            else
                Describe("no library open to find ", name, " in", "");
        }
        return reinterpret_cast<F>(symbol);
    }

    // Why the last Open or Find failed; empty after Open succeeded.
    const char *Error() const noexcept { return m_error; }

private:
#if defined(_WIN32)
    using Handle = HMODULE;
    static Handle OpenPath(const char *path) noexcept { return LoadLibraryA(path); }
    static void ClosePath(Handle handle) noexcept { FreeLibrary(handle); }
    static void *Symbol(Handle handle, const char *name) noexcept
    {
        return reinterpret_cast<void *>(GetProcAddress(handle, name));
    }
    // The platform's message for the last error, right after the failed call.
    void DescribeFailure(const char *a, const char *b, const char *c) noexcept
    {
        const DWORD code = GetLastError();
        char text[256];
        DWORD length = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code, 0,
                                      text, sizeof text, nullptr);
        while (length > 0 && (text[length - 1] == '\n' || text[length - 1] == '\r' || text[length - 1] == ' '))
            --length;
        text[length] = '\0';
        char platform[320];
        std::snprintf(platform, sizeof platform, "%s (error %lu)", length ? text : "no message",
                      static_cast<unsigned long>(code));
        Describe(a, b, c, platform);
    }
#else
    using Handle = void *;
    static Handle OpenPath(const char *path) noexcept { return dlopen(path, RTLD_NOW | RTLD_LOCAL); }
    static void ClosePath(Handle handle) noexcept { dlclose(handle); }
    static void *Symbol(Handle handle, const char *name) noexcept
    {
        dlerror(); // cleared, so that the message found after a failure is this call's
        return dlsym(handle, name);
    }
    void DescribeFailure(const char *a, const char *b, const char *c) noexcept
    {
        const char *platform = dlerror();
        Describe(a, b, c, platform ? platform : "no message");
    }
#endif

    void Describe(const char *a, const char *b, const char *c, const char *platform) noexcept
    {
        std::snprintf(m_error, sizeof m_error, "%s%s%s%s%s", a, b, c, *platform ? ": " : "", platform);
    }

    Handle m_handle = nullptr;
    char m_path[512] = {}; // as given to Open, for the messages
    char m_error[1024] = {};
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
// ------------------------------------------------------------------------
class Module {
public:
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

} // namespace qeb

#endif // QEB_HPP
