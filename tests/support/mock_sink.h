// SPDX-License-Identifier: MIT
// A sink for tests that logs every call made into it, so that a test can
// check which changes reached it, in which order, and its count.
#ifndef QEB_TESTS_MOCK_SINK_H
#define QEB_TESTS_MOCK_SINK_H

#include "support/mock_object.h"

#include <atomic>
#include <cstdio>
#include <functional>
#include <string>

namespace qebtest {

// A key as the log writes it: its Data1 in hex (the tests' keys differ there).
inline std::string KeyName(const GUID &key)
{
    char text[16];
    std::snprintf(text, sizeof text, "%X", static_cast<unsigned>(key.Data1));
    return text;
}

// Owned by the test, never deleting itself; born with a count of 1. Entries
// are "<name>.AddRef", "<name>.Release", "<name>.Registered(<key>)",
// "<name>.Unregistering(<key>)" and "<name>.Closed".
class MockSink final : public IQEBSink {
public:
    explicit MockSink(std::string name, CallLog *log) : m_name(std::move(name)), m_log(log) {}

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void **ppv) override
    {
        Log("QueryInterface");
        if (!ppv)
            return E_POINTER;
        if (IsEqualGUID(iid, IID_IUnknown) || IsEqualGUID(iid, IID_IQEBSink)) {
            *ppv = static_cast<IQEBSink *>(this);
            AddRef();
            return S_OK;
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override
    {
        Log("AddRef");
        return static_cast<ULONG>(++m_count);
    }
    ULONG STDMETHODCALLTYPE Release() override
    {
        Log("Release");
        const int value = --m_count;
        if (onRelease)
            onRelease();
        return static_cast<ULONG>(value);
    }
    void STDMETHODCALLTYPE OnRegistered(GUID key, IUnknown *pObject) override
    {
        Log("Registered(" + KeyName(key) + ")");
        if (onRegistered)
            onRegistered(key, pObject);
    }
    void STDMETHODCALLTYPE OnUnregistering(GUID key, IUnknown *pObject) override
    {
        Log("Unregistering(" + KeyName(key) + ")");
        if (onUnregistering)
            onUnregistering(key, pObject);
    }
    void STDMETHODCALLTYPE OnClosed() override
    {
        Log("Closed");
        ++closedCalls;
        if (onClosed)
            onClosed();
    }

    int Count() const { return m_count; }

    // Run inside the named call, after it is logged: for re-entrant calls.
    std::function<void(const GUID &, IUnknown *)> onRegistered;
    std::function<void(const GUID &, IUnknown *)> onUnregistering;
    std::function<void()> onClosed;
    std::function<void()> onRelease;
    std::atomic<int> closedCalls{0};

private:
    void Log(const std::string &call)
    {
        if (m_log)
            m_log->Add(m_name + "." + call);
    }

    std::string m_name;
    CallLog *m_log;
    std::atomic<int> m_count{1};
};

} // namespace qebtest

#endif // QEB_TESTS_MOCK_SINK_H
