// SPDX-License-Identifier: MIT
// A component object for tests that logs every call made into it, so that a
// test can check counts, the order of releases and re-entrant calls.
#ifndef QEB_TESTS_MOCK_OBJECT_H
#define QEB_TESTS_MOCK_OBJECT_H

#include "qeb.h"

#include <atomic>
#include <deque>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace qebtest {

// A second interface, so that an object can be registered through a pointer
// that is not its IUnknown. {8D1C4B77-2E0A-4F6B-9B3E-5A0C7E21D9F4}
static const GUID IID_IMockSecond = {
    0x8D1C4B77, 0x2E0A, 0x4F6B, {0x9B, 0x3E, 0x5A, 0x0C, 0x7E, 0x21, 0xD9, 0xF4}};

struct IMockSecond : public IUnknown {
    virtual HRESULT STDMETHODCALLTYPE Ping() = 0;
};

// Calls into mock objects, in the order they were made, from any thread.
class CallLog {
public:
    void Add(const std::string &entry)
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        m_entries.push_back(entry);
    }
    std::vector<std::string> Entries() const
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        return m_entries;
    }
    void Clear()
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        m_entries.clear();
    }

private:
    mutable std::mutex m_mutex;
    std::vector<std::string> m_entries;
};

// Owned by the test, not by its count: it never deletes itself, so a test
// can read the count after the last Release. Born with a count of 1, the
// test's own reference. Entries are "<name>.AddRef", "<name>.Release" and
// "<name>.QueryInterface".
class MockObject final : public IUnknown {
public:
    explicit MockObject(std::string name, CallLog *log = nullptr)
        : m_name(std::move(name)), m_log(log), m_second(this)
    {
    }

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void **ppv) override
    {
        Log("QueryInterface");
        ++queryInterfaceCalls;
        if (onQueryInterface)
            onQueryInterface();
        if (!ppv)
            return E_POINTER;
        if (FAILED(queryInterfaceResult)) {
            *ppv = nullptr;
            return queryInterfaceResult;
        }
        if (std::memcmp(&iid, &IID_IUnknown, sizeof(GUID)) == 0)
            *ppv = static_cast<IUnknown *>(this);
        else if (std::memcmp(&iid, &IID_IMockSecond, sizeof(GUID)) == 0)
            *ppv = &m_second;
        else {
            *ppv = nullptr;
            return E_NOINTERFACE;
        }
        AddRef();
        return queryInterfaceResult;
    }
    ULONG STDMETHODCALLTYPE AddRef() override
    {
        Log("AddRef");
        ++addRefCalls;
        const int value = ++m_count;
        if (onAddRef)
            onAddRef();
        return static_cast<ULONG>(value);
    }
    ULONG STDMETHODCALLTYPE Release() override
    {
        Log("Release");
        ++releaseCalls;
        const int value = --m_count;
        if (onRelease)
            onRelease();
        return static_cast<ULONG>(value);
    }

    IUnknown *AsUnknown() { return this; }
    IMockSecond *AsSecond() { return &m_second; }
    int Count() const { return m_count; }
    const std::string &Name() const { return m_name; }

    // Run inside the named call, after it is logged: for re-entrant calls.
    std::function<void()> onAddRef;
    std::function<void()> onRelease;
    std::function<void()> onQueryInterface;
    // What QueryInterface returns for the identifiers it knows: a failure
    // code makes it store null; a success code, after it has handed out the
    // interface with a reference added.
    HRESULT queryInterfaceResult = S_OK;

    std::atomic<int> addRefCalls{0};
    std::atomic<int> releaseCalls{0};
    std::atomic<int> queryInterfaceCalls{0};
    // Of the calls above, those made through the second interface.
    std::atomic<int> secondAddRefCalls{0};
    std::atomic<int> secondReleaseCalls{0};

private:
    // The second interface lies at another address and forwards to the
    // object, as a component with several interfaces does.
    struct Second : public IMockSecond {
        explicit Second(MockObject *owner) : m_owner(owner) {}
        HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void **ppv) override
        {
            return m_owner->QueryInterface(iid, ppv);
        }
        ULONG STDMETHODCALLTYPE AddRef() override
        {
            ++m_owner->secondAddRefCalls;
            return m_owner->AddRef();
        }
        ULONG STDMETHODCALLTYPE Release() override
        {
            ++m_owner->secondReleaseCalls;
            return m_owner->Release();
        }
        HRESULT STDMETHODCALLTYPE Ping() override { return S_OK; }
        MockObject *m_owner;
    };

    void Log(const char *call)
    {
        if (m_log)
            m_log->Add(m_name + "." + call);
    }

    std::string m_name;
    CallLog *m_log;
    std::atomic<int> m_count{1};
    Second m_second;
};

// Mock objects that live as long as the test fixture, so that they outlive
// any registry or module a test leaves them in, also when it stops early.
class MockObjects {
public:
    explicit MockObjects(CallLog *log) : m_log(log) {}
    MockObject &Add(const std::string &name)
    {
        m_objects.emplace_back(name, m_log);
        return m_objects.back();
    }

private:
    CallLog *m_log;
    std::deque<MockObject> m_objects;
};

// Put in an out pointer before a call, to see that the call left it alone.
IQEB *const kUntouched = reinterpret_cast<IQEB *>(0x1234);
IUnknown *const kUntouchedObject = reinterpret_cast<IUnknown *>(0x5678);

// Builds a GUID from its fields, for readable key tables.
inline GUID MakeGuid(uint32_t data1, uint16_t data2 = 0, uint16_t data3 = 0,
                     std::initializer_list<uint8_t> data4 = {})
{
    GUID guid = {data1, data2, data3, {0, 0, 0, 0, 0, 0, 0, 0}};
    size_t i = 0;
    for (uint8_t byte : data4)
        guid.Data4[i++] = byte;
    return guid;
}

} // namespace qebtest

#endif // QEB_TESTS_MOCK_OBJECT_H
