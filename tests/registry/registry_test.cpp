// SPDX-License-Identifier: MIT
// The registry object, tested directly with mock component objects that log
// every call made into them.
#include "registry/registry.h"

#include "support/allocation_control.h"
#include "support/deadline.h"
#include "support/mock_object.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <new>
#include <random>
#include <stdexcept>

namespace {

using qeb::CQEB;
using qebtest::CallLog;
using qebtest::MakeGuid;
using qebtest::MockObject;
using Log = std::vector<std::string>;

const GUID kKeyA = MakeGuid(0xA);
const GUID kKeyB = MakeGuid(0xB);
const GUID kKeyC = MakeGuid(0xC);

// A result no registry call gives: what a call-back that never ran left.
const HRESULT kNotCalled = static_cast<HRESULT>(0x8000FFFF);

class RegistryTest : public ::testing::Test {
protected:
    void TearDown() override
    {
        if (registry) {
            EXPECT_EQ(registry->Release(), 0u);
        }
    }

    MockObject &Mock(const std::string &name) { return mocks.Add(name); }

    CallLog log;
    qebtest::MockObjects mocks{&log};
    // The registry is born with one reference: the test's.
    IQEB *registry = new CQEB;
};

TEST_F(RegistryTest, OneReleaseDestroysNewRegistryAndReleasesItsObjects)
{
    MockObject &a = Mock("A");
    ASSERT_EQ(registry->RegisterObject(kKeyA, &a), S_OK);
    EXPECT_EQ(registry->Release(), 0u);
    registry = nullptr;
    EXPECT_EQ(a.Count(), 1);
    EXPECT_EQ(log.Entries(), (Log{"A.AddRef", "A.Release"}));
}

TEST_F(RegistryTest, RegisterKeepsExactlyOneReferenceAndNeverQueries)
{
    MockObject &a = Mock("A");
    EXPECT_EQ(registry->RegisterObject(kKeyA, &a), S_OK);
    EXPECT_EQ(a.Count(), 2);
    EXPECT_EQ(log.Entries(), Log{"A.AddRef"});
    EXPECT_EQ(registry->UnregisterObject(kKeyA), S_OK);
    EXPECT_EQ(a.Count(), 1);
    EXPECT_EQ(log.Entries(), (Log{"A.AddRef", "A.Release"}));
}

TEST_F(RegistryTest, DuplicateKeyLeavesFirstStoredAndSecondUntouched)
{
    MockObject &a = Mock("A"), &b = Mock("B");
    ASSERT_EQ(registry->RegisterObject(kKeyA, &a), S_OK);
    EXPECT_EQ(registry->RegisterObject(kKeyA, &b), S_FALSE);
    EXPECT_EQ(registry->RegisterObject(kKeyA, &a), S_FALSE) << "the same object again";
    EXPECT_EQ(b.Count(), 1);
    EXPECT_EQ(a.Count(), 2);
    EXPECT_EQ(log.Entries(), Log{"A.AddRef"});

    IUnknown *found = nullptr;
    ASSERT_EQ(registry->QueryObject(kKeyA, &found), S_OK);
    EXPECT_EQ(found, a.AsUnknown());
    found->Release();
}

TEST_F(RegistryTest, NullObjectIsRejectedBeforeTheKeyIsLookedAt)
{
    MockObject &a = Mock("A");
    EXPECT_EQ(registry->RegisterObject(kKeyA, nullptr), E_POINTER);
    ASSERT_EQ(registry->RegisterObject(kKeyA, &a), S_OK);
    EXPECT_EQ(registry->RegisterObject(kKeyA, nullptr), E_POINTER) << "key present";
    EXPECT_EQ(registry->QueryObject(kKeyA, nullptr), E_POINTER);
    EXPECT_EQ(registry->QueryObject(kKeyB, nullptr), E_POINTER);
    EXPECT_EQ(log.Entries(), Log{"A.AddRef"});
}

TEST_F(RegistryTest, SameObjectUnderTwoKeysIsHeldTwice)
{
    MockObject &a = Mock("A");
    ASSERT_EQ(registry->RegisterObject(kKeyA, &a), S_OK);
    ASSERT_EQ(registry->RegisterObject(kKeyB, &a), S_OK);
    EXPECT_EQ(a.Count(), 3);
    EXPECT_EQ(registry->UnregisterObject(kKeyA), S_OK);
    EXPECT_EQ(a.Count(), 2);
    EXPECT_EQ(registry->UnregisterObject(kKeyB), S_OK);
    EXPECT_EQ(a.Count(), 1);
}

TEST_F(RegistryTest, UnregisterAbsentOrTwice)
{
    MockObject &a = Mock("A");
    EXPECT_EQ(registry->UnregisterObject(kKeyA), S_FALSE);
    ASSERT_EQ(registry->RegisterObject(kKeyA, &a), S_OK);
    EXPECT_EQ(registry->UnregisterObject(kKeyB), S_FALSE);
    EXPECT_EQ(registry->UnregisterObject(kKeyA), S_OK);
    EXPECT_EQ(registry->UnregisterObject(kKeyA), S_FALSE);
    EXPECT_EQ(log.Entries(), (Log{"A.AddRef", "A.Release"}));
}

TEST_F(RegistryTest, KeyCanBeRegisteredAgainAfterRemoval)
{
    MockObject &a = Mock("A"), &b = Mock("B");
    ASSERT_EQ(registry->RegisterObject(kKeyA, &a), S_OK);
    ASSERT_EQ(registry->UnregisterObject(kKeyA), S_OK);
    IUnknown *found = reinterpret_cast<IUnknown *>(&log); // a marker, must stay
    IUnknown *const marker = found;
    EXPECT_EQ(registry->QueryObject(kKeyA, &found), E_FAIL);
    EXPECT_EQ(found, marker) << "the caller's pointer is not written";
    ASSERT_EQ(registry->RegisterObject(kKeyA, &b), S_OK);
    ASSERT_EQ(registry->QueryObject(kKeyA, &found), S_OK);
    EXPECT_EQ(found, b.AsUnknown());
    found->Release();
    EXPECT_EQ(a.Count(), 1);
    EXPECT_EQ(b.Count(), 2);
}

TEST_F(RegistryTest, QueryObjectHandsOutTheObjectsOwnIUnknown)
{
    MockObject &a = Mock("A");
    // Registered through its second interface, stored as given.
    ASSERT_EQ(registry->RegisterObject(kKeyA, a.AsSecond()), S_OK);
    IUnknown *found = nullptr;
    ASSERT_EQ(registry->QueryObject(kKeyA, &found), S_OK);
    EXPECT_EQ(found, a.AsUnknown());
    EXPECT_NE(static_cast<void *>(found), static_cast<void *>(a.AsSecond()));
    EXPECT_EQ(a.Count(), 3) << "registry's reference and the caller's";
    EXPECT_EQ(log.Entries(), (Log{"A.AddRef", "A.QueryInterface", "A.AddRef"}))
        << "the caller's reference comes from the object's QueryInterface alone";
    found->Release();
}

// Whatever the object's QueryInterface answers, success codes other than
// S_OK included, QueryObject returns unchanged, and *ppObject holds what
// the object stored there.
TEST_F(RegistryTest, QueryObjectPassesTheObjectsQueryResultThrough)
{
    struct Case {
        HRESULT result;
        bool handedOut; // the object stored its IUnknown, with a reference
    };
    const Case cases[] = {
        {S_OK, true},
        {S_FALSE, true},
        {static_cast<HRESULT>(0x00040200), true}, // a success code of an interface's own
        {E_NOINTERFACE, false},
        {E_FAIL, false},
        {static_cast<HRESULT>(0x80070005), false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "QueryInterface returns 0x" << std::hex << c.result);
        MockObject &a = Mock("A");
        a.queryInterfaceResult = c.result;
        ASSERT_EQ(registry->RegisterObject(kKeyC, &a), S_OK);
        IUnknown *found = qebtest::kUntouchedObject;
        EXPECT_EQ(registry->QueryObject(kKeyC, &found), c.result);
        if (c.handedOut) {
            EXPECT_EQ(found, a.AsUnknown());
            EXPECT_EQ(a.Count(), 3) << "the registry's reference and the caller's";
            if (found == a.AsUnknown())
                found->Release();
        } else {
            EXPECT_EQ(found, nullptr) << "as the object's QueryInterface left it";
            EXPECT_EQ(a.Count(), 2);
        }
        ASSERT_EQ(registry->UnregisterObject(kKeyC), S_OK);
        EXPECT_EQ(a.Count(), 1);
    }
}

TEST_F(RegistryTest, DestructionReleasesGreatestKeyFirst)
{
    // Listed in ascending order; registered in another.
    const GUID ascending[] = {
        MakeGuid(0),
        MakeGuid(0, 0, 0, {0, 0, 0, 0, 1}),
        MakeGuid(7, 0, 0, {0x01, 0, 0, 0}),
        MakeGuid(7, 0, 0, {0, 0x01, 0, 0}),
        MakeGuid(7, 1),
        MakeGuid(7, 0xFFFF),
        MakeGuid(0x80000000),
        MakeGuid(0xFFFFFFFF, 0xFFFF, 0xFFFF, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}),
    };
    const size_t count = sizeof(ascending) / sizeof(ascending[0]);
    std::vector<MockObject *> objects;
    for (size_t i = 0; i < count; ++i)
        objects.push_back(&Mock(std::to_string(i)));
    const size_t insertion[] = {3, 0, 7, 5, 1, 6, 2, 4};
    for (size_t i : insertion)
        ASSERT_EQ(registry->RegisterObject(ascending[i], objects[i]), S_OK) << i;
    log.Clear();

    EXPECT_EQ(registry->Release(), 0u);
    registry = nullptr;

    Log expected;
    for (size_t i = count; i-- > 0;)
        expected.push_back(std::to_string(i) + ".Release");
    EXPECT_EQ(log.Entries(), expected);
    for (const MockObject *object : objects)
        EXPECT_EQ(object->Count(), 1) << object->Name();
}

TEST_F(RegistryTest, IdentityQueriesThroughIQEB)
{
    void *out = nullptr;
    ASSERT_EQ(registry->QueryInterface(IID_IQEB, &out), S_OK);
    EXPECT_EQ(out, static_cast<void *>(registry));
    static_cast<IQEB *>(out)->Release();

    ASSERT_EQ(registry->QueryInterface(IID_IUnknown, &out), S_OK);
    IUnknown *identity = static_cast<IUnknown *>(out);
    EXPECT_NE(static_cast<void *>(identity), static_cast<void *>(registry));
    EXPECT_EQ(static_cast<void *>(identity), static_cast<void *>(static_cast<CQEB *>(registry)))
        << "the identity is the object's address";
    ASSERT_EQ(identity->QueryInterface(IID_IQEB, &out), S_OK);
    EXPECT_EQ(out, static_cast<void *>(registry));
    static_cast<IQEB *>(out)->Release();
    EXPECT_EQ(identity->Release(), 1u);

    out = registry;
    EXPECT_EQ(registry->QueryInterface(qebtest::IID_IMockSecond, &out), E_NOINTERFACE);
    EXPECT_EQ(out, nullptr);
    for (const GUID *iid : {&IID_IQEB, &IID_IUnknown, &qebtest::IID_IMockSecond})
        EXPECT_EQ(registry->QueryInterface(*iid, nullptr), E_POINTER);
    EXPECT_EQ(registry->AddRef(), 2u) << "no query changed the count";
    EXPECT_EQ(registry->Release(), 1u);
}

// Made in the test itself, not the fixture: where the optimiser sees the
// constructor (link-time optimisation), it knows the type behind each call
// below, and a call it finds impossible for that type it drops.
TEST(RegistryOwnTest, EachInterfaceOfANewRegistryAndItsSnapshotReachesTheObject)
{
    IQEB *registry = new CQEB;
    IQEBWatch *watch = nullptr;
    ASSERT_EQ(registry->QueryInterface(IID_IQEBWatch, reinterpret_cast<void **>(&watch)), S_OK);
    IQEBSnapshot *snapshot = nullptr;
    ASSERT_EQ(watch->GetSnapshot(&snapshot), S_OK);
    struct Case {
        const char *what;
        IUnknown *part;
        ULONG count; // before the AddRef below
    };
    for (const Case &c : {Case{"IQEB", registry, 2}, Case{"IQEBWatch", watch, 2}, Case{"IQEBSnapshot", snapshot, 1}}) {
        SCOPED_TRACE(c.what);
        IUnknown *identity = nullptr;
        ASSERT_EQ(c.part->QueryInterface(IID_IUnknown, reinterpret_cast<void **>(&identity)), S_OK);
        EXPECT_NE(static_cast<void *>(identity), static_cast<void *>(c.part));
        EXPECT_EQ(c.part->AddRef(), c.count + 2) << "the query's reference and this one";
        EXPECT_EQ(c.part->Release(), c.count + 1);
        EXPECT_EQ(c.part->Release(), c.count);
    }
    EXPECT_EQ(snapshot->Release(), 0u);
    EXPECT_EQ(watch->Release(), 1u);
    EXPECT_EQ(registry->Release(), 0u);
}

TEST_F(RegistryTest, FinalReleaseMayCallBackIntoTheRegistry)
{
    MockObject &a = Mock("A"), &b = Mock("B"), &c = Mock("C");
    ASSERT_EQ(registry->RegisterObject(kKeyA, &a), S_OK);
    ASSERT_EQ(registry->RegisterObject(kKeyB, &b), S_OK);
    a.Release(); // the registry's reference is now the last one
    HRESULT seenOwnKey = S_OK, unregisterOther = S_OK, registerNew = S_OK;
    a.onRelease = [&] {
        if (a.Count() != 0)
            return;
        IUnknown *found = nullptr;
        seenOwnKey = registry->QueryObject(kKeyA, &found);
        unregisterOther = registry->UnregisterObject(kKeyB);
        registerNew = registry->RegisterObject(kKeyC, &c);
    };
    {
        // The call-backs re-enter the lock on this thread.
        qebtest::Watchdog watchdog("UnregisterObject whose Release calls back into the registry");
        EXPECT_EQ(registry->UnregisterObject(kKeyA), S_OK);
    }
    EXPECT_EQ(seenOwnKey, E_FAIL) << "the entry is unlinked before its release";
    EXPECT_EQ(unregisterOther, S_OK);
    EXPECT_EQ(registerNew, S_OK);
    EXPECT_EQ(b.Count(), 1);
    EXPECT_EQ(c.Count(), 2);
    a.onRelease = nullptr;
    a.AddRef();
}

// An object that holds the registry and gives up that hold when it is
// destroyed: its final Release, made by UnregisterObject, drops the last
// reference to the registry. The registry must outlive its own call and be
// destroyed only after it has left its lock.
TEST_F(RegistryTest, FinalReleaseMayDropTheLastReferenceToTheRegistry)
{
    MockObject &a = Mock("A"), &b = Mock("B");
    ASSERT_EQ(registry->RegisterObject(kKeyA, &a), S_OK);
    ASSERT_EQ(registry->RegisterObject(kKeyB, &b), S_OK);
    IQEB *const held = registry; // the test's reference passes to A
    registry = nullptr;
    a.onRelease = [&] {
        if (a.Count() != 0)
            return;
        held->Release();
        log.Add("A dropped the registry");
    };
    a.Release(); // the registry's reference is now A's last
    log.Clear();
    EXPECT_EQ(held->UnregisterObject(kKeyA), S_OK);
    EXPECT_EQ(log.Entries(), (Log{"A.Release", "A dropped the registry", "B.Release"}))
        << "the registry is destroyed, releasing B, once UnregisterObject is done with it";
    EXPECT_EQ(b.Count(), 1);
    a.onRelease = nullptr;
    a.AddRef();
}

// The object's AddRef, made for the new entry, calls back into the registry
// on the lock's own thread and changes the table. Whatever it did, the
// table stays consistent: the new key is stored if it is still free, and
// if the call-back took it, the call says S_FALSE and the reference it
// added goes back. A and C are stored; N is registered under B, between
// them, so that the search for B finds C's entry.
TEST_F(RegistryTest, AddRefMayCallBackIntoTheRegistry)
{
    const GUID kBetween = MakeGuid(0xB, 1); // after B, before C
    struct Case {
        const char *what;
        // The call-back, given the registry and the other object O.
        std::function<HRESULT(IQEB *, IUnknown *)> callBack;
        HRESULT callBackResult;
        HRESULT result;
        // What each key holds afterwards: 'a', 'c', 'n', 'o' or 0 for none.
        char a, b, between, c;
    };
    const Case cases[] = {
        {"unregisters the key after the new one",
         [](IQEB *r, IUnknown *) { return r->UnregisterObject(kKeyC); }, S_OK, S_OK, 'a', 'n', 0, 0},
        {"unregisters the key before the new one",
         [](IQEB *r, IUnknown *) { return r->UnregisterObject(kKeyA); }, S_OK, S_OK, 0, 'n', 0, 'c'},
        {"registers the new key with another object",
         [](IQEB *r, IUnknown *o) { return r->RegisterObject(kKeyB, o); }, S_OK, S_FALSE, 'a', 'o', 0, 'c'},
        {"registers a key next to the new one",
         [kBetween](IQEB *r, IUnknown *o) { return r->RegisterObject(kBetween, o); }, S_OK, S_OK, 'a', 'n', 'o',
         'c'},
        {"looks the new key up", [](IQEB *r, IUnknown *) {
             IUnknown *found = qebtest::kUntouchedObject;
             const HRESULT hr = r->QueryObject(kKeyB, &found);
             return found == qebtest::kUntouchedObject ? hr : kNotCalled;
         },
         E_FAIL, S_OK, 'a', 'n', 0, 'c'},
        {"unregisters every key, then registers the new one with another object",
         [](IQEB *r, IUnknown *o) {
             r->UnregisterObject(kKeyA);
             r->UnregisterObject(kKeyC);
             return r->RegisterObject(kKeyB, o);
         },
         S_OK, S_FALSE, 0, 'o', 0, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        MockObject a("A"), cObject("C"), n("N"), o("O");
        IQEB *fresh = new CQEB;
        ASSERT_EQ(fresh->RegisterObject(kKeyA, &a), S_OK);
        ASSERT_EQ(fresh->RegisterObject(kKeyC, &cObject), S_OK);
        HRESULT seen = kNotCalled;
        bool called = false;
        n.onAddRef = [&] {
            if (called)
                return;
            called = true;
            seen = c.callBack(fresh, &o);
        };
        {
            qebtest::Watchdog watchdog("RegisterObject whose AddRef calls back into the registry");
            EXPECT_EQ(fresh->RegisterObject(kKeyB, &n), c.result);
        }
        n.onAddRef = nullptr;
        EXPECT_EQ(seen, c.callBackResult);
        const std::pair<const GUID *, char> expected[] = {
            {&kKeyA, c.a}, {&kKeyB, c.b}, {&kBetween, c.between}, {&kKeyC, c.c}};
        const std::pair<char, MockObject *> names[] = {{'a', &a}, {'c', &cObject}, {'n', &n}, {'o', &o}};
        for (const auto &key : expected) {
            IUnknown *found = nullptr;
            const HRESULT hr = fresh->QueryObject(*key.first, &found);
            if (!key.second) {
                EXPECT_EQ(hr, E_FAIL) << "key " << key.first->Data1 << "." << key.first->Data2;
                continue;
            }
            ASSERT_EQ(hr, S_OK) << "key " << key.first->Data1 << "." << key.first->Data2;
            found->Release();
            MockObject *want = nullptr;
            for (const auto &name : names)
                if (name.first == key.second)
                    want = name.second;
            EXPECT_EQ(found, want->AsUnknown()) << "key " << key.first->Data1 << "." << key.first->Data2;
        }
        // One reference per entry that holds the object, no more, no less.
        for (const auto &name : names) {
            int entries = 0;
            for (const auto &key : expected)
                entries += key.second == name.first;
            EXPECT_EQ(name.second->Count(), 1 + entries) << name.second->Name();
        }
        EXPECT_EQ(fresh->Release(), 0u);
        for (const auto &name : names)
            EXPECT_EQ(name.second->Count(), 1) << name.second->Name() << " after the registry is gone";
    }
}

// The registry's destruction unlinks each entry before it releases the
// object: an object whose final Release, made by the destruction, calls
// back into the registry (whose count then reads 1) no longer finds its own
// entry, and still finds those of smaller keys, released after it.
TEST_F(RegistryTest, DestructionUnlinksEachEntryBeforeItsRelease)
{
    MockObject &a = Mock("A"), &b = Mock("B"), &c = Mock("C");
    ASSERT_EQ(registry->RegisterObject(kKeyA, &a), S_OK);
    ASSERT_EQ(registry->RegisterObject(kKeyB, &b), S_OK);
    ASSERT_EQ(registry->RegisterObject(kKeyC, &c), S_OK);
    IQEB *const dying = registry;
    std::vector<std::string> seen;
    for (MockObject *object : {&a, &b, &c}) {
        object->Release(); // the registry's reference is now the last one
        object->onRelease = [&, object] {
            if (object->Count() != 0)
                return;
            std::string line = object->Name() + " sees";
            for (const GUID *key : {&kKeyA, &kKeyB, &kKeyC}) {
                IUnknown *found = nullptr;
                if (dying->QueryObject(*key, &found) == S_OK) {
                    line += " " + std::to_string(key->Data1);
                    found->Release();
                }
            }
            seen.push_back(line);
        };
    }
    registry = nullptr;
    {
        qebtest::Watchdog watchdog("destruction whose releases call back into the registry");
        EXPECT_EQ(dying->Release(), 0u);
    }
    EXPECT_EQ(seen, (std::vector<std::string>{"C sees 10 11", "B sees 10", "A sees"}));
    for (MockObject *object : {&a, &b, &c}) {
        object->onRelease = nullptr;
        object->AddRef();
    }
}

TEST_F(RegistryTest, QueryInterfaceMayCallBackIntoTheRegistry)
{
    MockObject &a = Mock("A"), &b = Mock("B");
    ASSERT_EQ(registry->RegisterObject(kKeyA, &a), S_OK);
    HRESULT inner = E_FAIL;
    a.onQueryInterface = [&] { inner = registry->RegisterObject(kKeyB, &b); };
    IUnknown *found = nullptr;
    {
        qebtest::Watchdog watchdog("QueryObject whose QueryInterface calls back into the registry");
        ASSERT_EQ(registry->QueryObject(kKeyA, &found), S_OK);
    }
    found->Release();
    EXPECT_EQ(inner, S_OK);
    EXPECT_EQ(b.Count(), 2);
}

// No memory for the entry: the reference added for it goes back, and the
// table, the count and the memory in use are as before. B does not log:
// the log's own allocation would take the failure.
TEST_F(RegistryTest, EntryWithoutMemoryLeavesEverythingAsBefore)
{
    MockObject &a = Mock("A");
    MockObject b("B");
    ASSERT_EQ(registry->RegisterObject(kKeyA, &a), S_OK);
    log.Clear();
    const long before = qebtest::LiveAllocations();
    {
        qebtest::ScopedAllocationFailure fail(1);
        EXPECT_EQ(registry->RegisterObject(kKeyB, &b), E_OUTOFMEMORY);
        EXPECT_TRUE(qebtest::AllocationFailed());
    }
    EXPECT_EQ(qebtest::LiveAllocations(), before);
    EXPECT_EQ(b.Count(), 1);
    EXPECT_EQ(b.addRefCalls.load(), 1);
    EXPECT_EQ(b.releaseCalls.load(), 1) << "the reference added for the entry goes back";
    EXPECT_TRUE(log.Entries().empty()) << "no other object was called";
    IUnknown *found = nullptr;
    EXPECT_EQ(registry->QueryObject(kKeyB, &found), E_FAIL);
    ASSERT_EQ(registry->QueryObject(kKeyA, &found), S_OK) << "the table is unchanged";
    found->Release();
    EXPECT_EQ(registry->RegisterObject(kKeyB, &b), S_OK) << "and works with memory again";
    EXPECT_EQ(b.Count(), 2);
    EXPECT_EQ(registry->UnregisterObject(kKeyB), S_OK);
}

// An object whose AddRef throws (a C++ component breaking the binary
// convention): RegisterObject stores nothing, keeps no reference and makes
// no other call on it, frees the entry, and reports the failure.
TEST_F(RegistryTest, AddRefThatThrowsLeavesEverythingAsBefore)
{
    class Throwing final : public IUnknown {
    public:
        Throwing(CallLog &log, std::function<void()> toss) : m_log(log), m_toss(std::move(toss)) {}
        HRESULT STDMETHODCALLTYPE QueryInterface(REFIID, void **) override
        {
            m_log.Add("T.QueryInterface");
            return E_NOINTERFACE;
        }
        ULONG STDMETHODCALLTYPE AddRef() override
        {
            m_log.Add("T.AddRef");
            m_toss();
            return 2;
        }
        ULONG STDMETHODCALLTYPE Release() override
        {
            m_log.Add("T.Release");
            return 1;
        }

    private:
        CallLog &m_log;
        std::function<void()> m_toss;
    };
    struct Case {
        const char *what;
        std::function<void()> toss;
        HRESULT expected;
    };
    const Case cases[] = {
        {"runtime_error", [] { throw std::runtime_error("AddRef"); }, E_FAIL},
        {"bad_alloc", [] { throw std::bad_alloc(); }, E_OUTOFMEMORY},
        {"an int", [] { throw 7; }, E_FAIL},
    };
    MockObject &a = Mock("A");
    ASSERT_EQ(registry->RegisterObject(kKeyA, &a), S_OK);
    for (const Case &c : cases) {
        Throwing object(log, c.toss);
        log.Clear();
        const long before = qebtest::LiveAllocations();
        EXPECT_EQ(registry->RegisterObject(kKeyB, &object), c.expected) << c.what;
        EXPECT_EQ(qebtest::LiveAllocations(), before) << c.what << ": the entry is freed";
        EXPECT_EQ(log.Entries(), Log{"T.AddRef"}) << c.what;
        IUnknown *found = nullptr;
        EXPECT_EQ(registry->QueryObject(kKeyB, &found), E_FAIL) << c.what << ": nothing stored";
        ASSERT_EQ(registry->QueryObject(kKeyA, &found), S_OK) << c.what << ": the table is unchanged";
        found->Release();
    }
    MockObject &b = Mock("B");
    EXPECT_EQ(registry->RegisterObject(kKeyB, &b), S_OK) << "the key is free";
}

// In tables of one entry and of a thousand: one allocation per new entry,
// at most 64 bytes each with the allocator's own overhead, none for any
// lookup or removal, and every byte given back by the removals.
TEST_F(RegistryTest, OneAllocationPerEntryAndNoneForLookupOrRemoval)
{
    struct Step {
        const char *what;
        HRESULT (*run)(IQEB *registry, const GUID &key, IUnknown *object, const GUID &absent);
        HRESULT expected;
    };
    const Step steps[] = {
        {"QueryObject of a stored key",
         [](IQEB *r, const GUID &key, IUnknown *object, const GUID &) {
             IUnknown *found = nullptr;
             const HRESULT result = r->QueryObject(key, &found);
             if (found)
                 found->Release();
             return found == object ? result : E_FAIL;
         },
         S_OK},
        {"QueryObject of an absent key",
         [](IQEB *r, const GUID &, IUnknown *, const GUID &absent) {
             IUnknown *found = nullptr;
             return r->QueryObject(absent, &found);
         },
         E_FAIL},
        {"RegisterObject of a stored key",
         [](IQEB *r, const GUID &key, IUnknown *object, const GUID &) { return r->RegisterObject(key, object); },
         S_FALSE},
        {"UnregisterObject of an absent key",
         [](IQEB *r, const GUID &, IUnknown *, const GUID &absent) { return r->UnregisterObject(absent); },
         S_FALSE},
        {"UnregisterObject of a stored key",
         [](IQEB *r, const GUID &key, IUnknown *, const GUID &) { return r->UnregisterObject(key); }, S_OK},
    };
    const bool bytesKnown = qebtest::LiveBytes() >= 0; // not on every allocator
    MockObject a("A"); // unlogged: the log allocates
    const GUID absent = MakeGuid(0xAB5E17);
    for (const size_t entries : {size_t(1), size_t(1000)}) {
        SCOPED_TRACE(testing::Message() << entries << " entries");
        std::vector<GUID> keys(entries);
        std::mt19937_64 random(entries);
        for (GUID &key : keys) {
            const uint64_t words[2] = {random(), random()};
            std::memcpy(&key, words, sizeof key);
        }
        const long bytes = qebtest::LiveBytes();
        long total = qebtest::TotalAllocations();
        for (const GUID &key : keys)
            ASSERT_EQ(registry->RegisterObject(key, &a), S_OK);
        EXPECT_EQ(qebtest::TotalAllocations() - total, long(entries)) << "one per new entry";
        if (bytesKnown) {
            const long used = qebtest::LiveBytes() - bytes;
            EXPECT_LE(used, 64 * long(entries)) << double(used) / double(entries) << " bytes per entry";
        }
        // The last step removes every entry.
        for (const Step &step : steps) {
            total = qebtest::TotalAllocations();
            for (const GUID &key : keys)
                ASSERT_EQ(step.run(registry, key, &a, absent), step.expected) << step.what;
            EXPECT_EQ(qebtest::TotalAllocations() - total, 0) << step.what << " allocated";
        }
        if (bytesKnown) {
            EXPECT_EQ(qebtest::LiveBytes(), bytes) << "removal gives every byte back";
        }
        EXPECT_EQ(a.Count(), 1);
    }
}

} // namespace
