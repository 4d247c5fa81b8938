// SPDX-License-Identifier: MIT
// qeb.hpp's owning pointer and component base: every reference balanced,
// the answers of QueryInterface, destruction exactly once (also when two
// threads race to the last Release), creation without memory, and no
// exception out of a call.
#include "qeb.hpp"

#include "support/allocation_control.h"
#include "support/deadline.h"
#include "support/mock_object.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace qebtest {
QEB_INTERFACE_ID(IMockSecond, IID_IMockSecond);
}

namespace {

using qebtest::CallLog;
using qebtest::MakeGuid;
using qebtest::MockObject;
using Log = std::vector<std::string>;

// ------------------------------------------------------------------------
// qeb::Ptr against a mock that logs every call.

// A script of assignments over three slots and two objects; after every
// step both counts are what the references held say. Self-assignment and
// assignment over the last reference to an object are among them.
TEST(PtrTest, CopiesMovesAndResetsBalanceEveryReference)
{
    CallLog log;
    MockObject x("x", &log), y("y", &log);
    {
        qeb::Ptr<IUnknown> p[3];
        struct Step {
            const char *what;
            std::function<void()> run;
            int x, y; // counts after the step, the test's own reference included
        };
        const Step steps[] = {
            {"p0 = Ptr(x)", [&] { p[0] = qeb::Ptr<IUnknown>(&x); }, 2, 1},
            {"p1 = p0", [&] { p[1] = p[0]; }, 3, 1},
            {"p2 = move(p1)", [&] { p[2] = std::move(p[1]); }, 3, 1},
            {"p2 = p2", [&] { qeb::Ptr<IUnknown> &same = p[2]; p[2] = same; }, 3, 1},
            {"p2 = move(p2)", [&] { qeb::Ptr<IUnknown> &same = p[2]; p[2] = std::move(same); }, 3, 1},
            {"p0 = Ptr(y), over x", [&] { p[0] = qeb::Ptr<IUnknown>(&y); }, 2, 2},
            {"p1 = p0, over empty", [&] { p[1] = p[0]; }, 2, 3},
            {"p2 = p0, over the last x", [&] { p[2] = p[0]; }, 1, 4},
            {"copy of p2, destroyed", [&] { qeb::Ptr<IUnknown> copy(p[2]); }, 1, 4},
            {"moved-from p1, destroyed", [&] { qeb::Ptr<IUnknown> taken(std::move(p[1])); }, 1, 3},
            {"p0.Reset()", [&] { p[0].Reset(); }, 1, 2},
            {"p0.Reset() again", [&] { p[0].Reset(); }, 1, 2},
            {"p1 = nullptr, empty", [&] { p[1] = nullptr; }, 1, 2},
            {"p1 = Ptr(x)", [&] { p[1] = qeb::Ptr<IUnknown>(&x); }, 2, 2},
            {"swap p1, p2", [&] { p[1].Swap(p[2]); }, 2, 2},
            {"p2 = nullptr", [&] { p[2] = nullptr; }, 1, 2},
        };
        for (const Step &step : steps) {
            step.run();
            EXPECT_EQ(x.Count(), step.x) << "after " << step.what;
            EXPECT_EQ(y.Count(), step.y) << "after " << step.what;
        }
    } // p[1] holds y: released here
    EXPECT_EQ(x.Count(), 1);
    EXPECT_EQ(y.Count(), 1);
    EXPECT_EQ(x.addRefCalls.load(), x.releaseCalls.load());
    EXPECT_EQ(y.addRefCalls.load(), y.releaseCalls.load());
    EXPECT_EQ(x.queryInterfaceCalls.load() + y.queryInterfaceCalls.load(), 0);
}

// Attach takes over a reference and Detach hands it back, neither calling
// the object; Put releases what the pointer held exactly once, before the
// call that fills it runs.
TEST(PtrTest, AttachDetachAndPutHandReferencesOver)
{
    CallLog log;
    MockObject x("x", &log), y("y", &log);
    x.AddRef(); // the reference Attach takes over
    log.Clear();
    {
        qeb::Ptr<IUnknown> p;
        p.Attach(&x);
        EXPECT_EQ(log.Entries(), Log{});
        IUnknown *handed = p.Detach();
        EXPECT_EQ(handed, &x);
        EXPECT_FALSE(p);
        EXPECT_EQ(log.Entries(), Log{});
        p.Attach(handed);

        // An out-parameter filled as QueryObject fills it.
        auto fill = [&](IUnknown **out) {
            log.Add("fill, holding " + std::string(*out ? "something" : "nothing"));
            *out = &y;
            y.AddRef();
        };
        fill(p.Put());
        EXPECT_EQ(p.Get(), &y);
        EXPECT_EQ(log.Entries(), (Log{"x.Release", "fill, holding nothing", "y.AddRef"}));
        x.AddRef();
        log.Clear();
        p.Attach(&x);
        EXPECT_EQ(log.Entries(), Log{"y.Release"});
    }
    EXPECT_EQ(x.Count(), 1);
    EXPECT_EQ(y.Count(), 1);
}

// TryQuery and Query give the same kind of pointer for another interface,
// with the one reference QueryInterface added; for an interface the object
// lacks, an empty one and no reference; Query leaves its target empty when
// it fails, and calls nothing through an empty pointer.
TEST(PtrTest, TypedQueriesAddOneReferenceOrNone)
{
    CallLog log;
    MockObject x("x", &log), y("y", &log);
    {
        qeb::Ptr<IUnknown> unknown(x.AsUnknown());
        qeb::Ptr<qebtest::IMockSecond> second = unknown.TryQuery<qebtest::IMockSecond>();
        EXPECT_EQ(second.Get(), x.AsSecond());
        EXPECT_EQ(x.Count(), 3);

        qeb::Ptr<IQEB> none = unknown.TryQuery<IQEB>();
        EXPECT_FALSE(none);
        EXPECT_EQ(x.Count(), 3);

        qeb::Ptr<IQEB> target;
        x.queryInterfaceResult = E_FAIL;
        qeb::Ptr<qebtest::IMockSecond> held(y.AsSecond());
        EXPECT_EQ(unknown.Query(held), E_FAIL);
        EXPECT_FALSE(held);
        EXPECT_EQ(y.Count(), 1) << "the target's old object was not released";
        x.queryInterfaceResult = S_OK;

        qeb::Ptr<IUnknown> empty;
        const int calls = x.queryInterfaceCalls.load();
        EXPECT_EQ(empty.Query(target), E_POINTER);
        EXPECT_FALSE(empty.TryQuery<IUnknown>());
        EXPECT_EQ(x.queryInterfaceCalls.load(), calls);

        // A copy to a base interface adds its reference through the
        // interface it was made from.
        qeb::Ptr<IUnknown> base = second;
        EXPECT_EQ(x.secondAddRefCalls.load(), 1);
        EXPECT_EQ(x.Count(), 4);
    }
    EXPECT_EQ(x.Count(), 1);
    EXPECT_EQ(x.addRefCalls.load(), x.releaseCalls.load());
}

// A pointer queried into itself (the idiom that turns a pointer to any of
// an object's interfaces into its identity): the old reference goes only
// once the new one is held, so the object lives on and the query is made.
TEST(PtrTest, QueryIntoItselfKeepsTheObject)
{
    CallLog log;
    MockObject x("x", &log);
    {
        qeb::Ptr<IUnknown> p(x.AsSecond());
        log.Clear();
        EXPECT_EQ(p.Query(p), S_OK);
        EXPECT_EQ(p.Get(), x.AsUnknown());
        EXPECT_EQ(x.Count(), 2);
        EXPECT_EQ(log.Entries(), (Log{"x.QueryInterface", "x.AddRef", "x.Release"}));
    }
    EXPECT_EQ(x.Count(), 1);
}

// Every comparison with nullptr, on either side, and the tests for
// emptiness, for an empty pointer and for one that holds an object, of an
// interface and of a component class.
TEST(PtrTest, ComparesWithNullptrOnEitherSide)
{
    MockObject x("x");
    qeb::Ptr<IUnknown> held(&x), empty;
    qeb::Ptr<qebtest::IMockSecond> second(x.AsSecond()), emptySecond;
    const struct {
        const char *what;
        bool got, expected;
    } cases[] = {
        {"held == nullptr", held == nullptr, false},
        {"nullptr == held", nullptr == held, false},
        {"held != nullptr", held != nullptr, true},
        {"nullptr != held", nullptr != held, true},
        {"!held", !held, false},
        {"bool(held)", static_cast<bool>(held), true},
        {"empty == nullptr", empty == nullptr, true},
        {"nullptr == empty", nullptr == empty, true},
        {"empty != nullptr", empty != nullptr, false},
        {"nullptr != empty", nullptr != empty, false},
        {"!empty", !empty, true},
        {"bool(empty)", static_cast<bool>(empty), false},
        {"second != nullptr", second != nullptr, true},
        {"nullptr != emptySecond", nullptr != emptySecond, false},
        {"emptySecond == nullptr", emptySecond == nullptr, true},
    };
    for (const auto &c : cases)
        EXPECT_EQ(c.got, c.expected) << c.what;
    bool entered = false;
    if (held)
        entered = true;
    EXPECT_TRUE(entered);
    if (empty)
        entered = false;
    EXPECT_TRUE(entered);
    EXPECT_EQ(x.Count(), 3) << "a comparison added or released a reference";
}

// An object whose Release reaches back to the pointer that held it sees
// that pointer already changed: empty after Reset, = nullptr, Put and
// destruction; holding the new object after an assignment or Attach.
TEST(PtrTest, ReleaseThatReachesBackSeesThePointerChanged)
{
    CallLog log;
    MockObject x("x", &log), y("y", &log);
    qeb::Ptr<IUnknown> *watched = nullptr;
    std::vector<std::string> seen;
    x.onRelease = [&] {
        const IUnknown *now = watched->Get();
        seen.push_back(now == nullptr ? "empty" : now == &x ? "x" : now == &y ? "y" : "other");
    };
    const struct {
        const char *what;
        std::function<void(qeb::Ptr<IUnknown> &)> change;
        const char *expected;
    } cases[] = {
        {"Reset()", [](qeb::Ptr<IUnknown> &p) { p.Reset(); }, "empty"},
        {"= nullptr", [](qeb::Ptr<IUnknown> &p) { p = nullptr; }, "empty"},
        {"Put()", [](qeb::Ptr<IUnknown> &p) { p.Put(); }, "empty"},
        {"= y, copied",
         [&](qeb::Ptr<IUnknown> &p) {
             const qeb::Ptr<IUnknown> other(&y);
             p = other;
         },
         "y"},
        {"= y, moved",
         [&](qeb::Ptr<IUnknown> &p) {
             qeb::Ptr<IUnknown> other(&y);
             p = std::move(other);
         },
         "y"},
        {"Attach(y)",
         [&](qeb::Ptr<IUnknown> &p) {
             y.AddRef();
             p.Attach(&y);
         },
         "y"},
        {"destroyed", [](qeb::Ptr<IUnknown> &p) { p.~Ptr(); }, "empty"},
    };
    for (const auto &c : cases) {
        seen.clear();
        alignas(qeb::Ptr<IUnknown>) unsigned char storage[sizeof(qeb::Ptr<IUnknown>)];
        auto *p = new (storage) qeb::Ptr<IUnknown>(&x);
        watched = p;
        c.change(*p);
        EXPECT_EQ(seen, std::vector<std::string>{c.expected}) << c.what;
        if (std::string(c.what) != "destroyed")
            p->~Ptr();
        EXPECT_EQ(x.Count(), 1) << c.what;
        EXPECT_EQ(y.Count(), 1) << c.what;
    }
}

// An object whose Release stores a replacement into the pointer that held
// it (a component's destructor that refills its owner's slot): nothing of
// it is lost. Reset, = nullptr, Put() and destruction release the
// replacement too, and Put() hands out an empty slot; after an assignment
// the pointer holds the replacement, the assigned object released. The
// replacement's own Release then refills no more.
TEST(PtrTest, ReleaseThatRefillsThePointerLeavesNothingBehind)
{
    CallLog log;
    MockObject x("x", &log), y("y", &log), z("z", &log);
    qeb::Ptr<IUnknown> *watched = nullptr;
    x.onRelease = [&] {
        if (x.Count() == 1) // only the test's own reference left: x goes
            *watched = qeb::Ptr<IUnknown>(&z);
    };
    const struct {
        const char *what;
        std::function<void(qeb::Ptr<IUnknown> &)> change;
        const IUnknown *held; // what the pointer holds afterwards
    } cases[] = {
        {"Reset()", [](qeb::Ptr<IUnknown> &p) { p.Reset(); }, nullptr},
        {"= nullptr", [](qeb::Ptr<IUnknown> &p) { p = nullptr; }, nullptr},
        {"Put(), written through", [](qeb::Ptr<IUnknown> &p) {
             IUnknown **slot = p.Put();
             EXPECT_EQ(*slot, nullptr) << "Put() handed out a slot that still holds an object";
             *slot = nullptr; // an out-parameter call that found nothing
         }, nullptr},
        {"= y", [&](qeb::Ptr<IUnknown> &p) { p = qeb::Ptr<IUnknown>(&y); }, &z},
        {"Attach(y)",
         [&](qeb::Ptr<IUnknown> &p) {
             y.AddRef();
             p.Attach(&y);
         },
         &z},
        {"destroyed", [](qeb::Ptr<IUnknown> &p) { p.~Ptr(); }, nullptr},
    };
    for (const auto &c : cases) {
        alignas(qeb::Ptr<IUnknown>) unsigned char storage[sizeof(qeb::Ptr<IUnknown>)];
        auto *p = new (storage) qeb::Ptr<IUnknown>(&x);
        watched = p;
        c.change(*p);
        if (std::string(c.what) != "destroyed") {
            EXPECT_EQ(p->Get(), c.held) << c.what;
            p->~Ptr();
        }
        EXPECT_EQ(x.Count(), 1) << c.what;
        EXPECT_EQ(y.Count(), 1) << c.what;
        EXPECT_EQ(z.Count(), 1) << c.what << ": the replacement stored by the Release was lost";
    }
}

// Query through an empty pointer calls nothing, answers E_POINTER and
// empties its target, releasing what the target held once.
TEST(PtrTest, QueryThroughAnEmptyPointerEmptiesTheTarget)
{
    CallLog log;
    MockObject y("y", &log);
    qeb::Ptr<IUnknown> empty;
    qeb::Ptr<qebtest::IMockSecond> target(y.AsSecond());
    log.Clear();
    EXPECT_EQ(empty.Query(target), E_POINTER);
    EXPECT_FALSE(target);
    EXPECT_EQ(log.Entries(), Log{"y.Release"});
    EXPECT_EQ(y.Count(), 1);
}

// A registry that logs its QueryObject and the Release that takes it to no
// references; its QueryObject hands out the next registry of a chain, as
// registries stored one in the other do.
class ChainedRegistry final : public IQEB {
public:
    ChainedRegistry(std::string name, CallLog *log, IQEB *next) : m_name(std::move(name)), m_log(log), m_next(next) {}

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void **ppv) override
    {
        if (!ppv)
            return E_POINTER;
        if (!IsEqualIID(iid, IID_IQEB) && !IsEqualIID(iid, IID_IUnknown)) {
            *ppv = nullptr;
            return E_NOINTERFACE;
        }
        *ppv = static_cast<IQEB *>(this);
        AddRef();
        return S_OK;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return static_cast<ULONG>(++m_count); }
    ULONG STDMETHODCALLTYPE Release() override
    {
        const int count = --m_count;
        if (count == 0)
            m_log->Add(m_name + ".Release to 0");
        return static_cast<ULONG>(count);
    }
    HRESULT STDMETHODCALLTYPE RegisterObject(GUID, IUnknown *) override { return E_FAIL; }
    HRESULT STDMETHODCALLTYPE UnregisterObject(GUID) override { return E_FAIL; }
    HRESULT STDMETHODCALLTYPE QueryObject(GUID, IUnknown **ppObject) override
    {
        m_log->Add(m_name + ".QueryObject");
        if (!m_next)
            return E_FAIL;
        m_next->AddRef();
        *ppObject = m_next;
        return S_OK;
    }
    int Count() const { return m_count; }

private:
    std::string m_name;
    CallLog *m_log;
    IQEB *m_next;
    int m_count = 1;
};

// A walk along a chain of registries, each step's result put into the
// pointer that holds the registry asked: the registry is asked before that
// pointer lets go of it, whether the step finds the next one or not.
TEST(TypedCallsTest, QueryObjectIntoThePointerThatHoldsTheRegistry)
{
    CallLog log;
    ChainedRegistry last("last", &log, nullptr), first("first", &log, &last);
    qeb::Ptr<IQEB> walk;
    walk.Attach(&first); // the reference first was born with
    const GUID next = MakeGuid(7);

    EXPECT_EQ(qeb::QueryObject(walk.Get(), next, walk), S_OK);
    EXPECT_EQ(walk.Get(), &last);
    EXPECT_EQ(log.Entries(), (Log{"first.QueryObject", "first.Release to 0"}));
    EXPECT_EQ(last.Count(), 2);

    log.Clear();
    EXPECT_EQ(qeb::QueryObject(walk.Get(), next, walk), E_FAIL);
    EXPECT_FALSE(walk);
    EXPECT_EQ(log.Entries(), (Log{"last.QueryObject"}));
    EXPECT_EQ(last.Count(), 1);
}

// The same walk with the registry given as the Ptr that also receives the
// answer, in both forms of QueryObject: the registry is asked before the
// pointer lets go of it.
TEST(TypedCallsTest, QueryObjectThroughThePtrThatHoldsTheRegistry)
{
    CallLog log;
    ChainedRegistry last("last", &log, nullptr), middle("middle", &log, &last), first("first", &log, &middle);
    qeb::Ptr<IQEB> walk;
    walk.Attach(&first);
    const GUID next = MakeGuid(7);

    EXPECT_EQ(qeb::QueryObject(walk, next, walk), S_OK);
    EXPECT_EQ(walk.Get(), &middle);
    EXPECT_EQ(log.Entries(), (Log{"first.QueryObject", "first.Release to 0"}));
    middle.Release(); // the reference it was born with: walk's is the last

    log.Clear();
    HRESULT hr = S_FALSE; // anything but the results expected
    walk = qeb::QueryObject<IQEB>(walk, next, &hr);
    EXPECT_EQ(hr, S_OK);
    EXPECT_EQ(walk.Get(), &last);
    EXPECT_EQ(log.Entries(), (Log{"middle.QueryObject", "middle.Release to 0"}));
    EXPECT_EQ(last.Count(), 2);

    log.Clear();
    walk = qeb::QueryObject<IQEB>(walk, next, &hr);
    EXPECT_EQ(hr, E_FAIL);
    EXPECT_FALSE(walk);
    EXPECT_EQ(log.Entries(), (Log{"last.QueryObject"}));
    EXPECT_EQ(last.Count(), 1);
}

// ------------------------------------------------------------------------
// qeb::Implements.

QEB_DEFINE_GUID(IID_IAlpha, 0xA1A1A1A1, 0x0001, 0x0001, 0x80, 0, 0, 0, 0, 0, 0, 0x01);
QEB_DEFINE_GUID(IID_IBeta, 0xB2B2B2B2, 0x0002, 0x0002, 0x80, 0, 0, 0, 0, 0, 0, 0x02);
QEB_DEFINE_GUID(IID_IBetaPlus, 0xB3B3B3B3, 0x0003, 0x0003, 0x80, 0, 0, 0, 0, 0, 0, 0x03);
QEB_DEFINE_GUID(IID_IUnlisted, 0xC4C4C4C4, 0x0004, 0x0004, 0x80, 0, 0, 0, 0, 0, 0, 0x04);

struct IAlpha : public IUnknown {
    virtual int STDMETHODCALLTYPE Alpha() = 0;
};
QEB_INTERFACE_ID(IAlpha, IID_IAlpha);
struct IBeta : public IUnknown {
    virtual int STDMETHODCALLTYPE Beta() = 0;
};
QEB_INTERFACE_ID(IBeta, IID_IBeta);
struct IBetaPlus : public IBeta {
    virtual int STDMETHODCALLTYPE BetaPlus() = 0;
};
QEB_INTERFACE_ID_DERIVED(IBetaPlus, IID_IBetaPlus, IBeta);
struct IUnlisted : public IUnknown {
};
QEB_INTERFACE_ID(IUnlisted, IID_IUnlisted);

// Counts its destructions; its destructor takes and drops a reference to
// itself, as a destructor that hands the object to a helper does.
class Component final : public qeb::Implements<IAlpha, IBetaPlus> {
public:
    explicit Component(int *destroyed) : m_destroyed(destroyed) {}
    ~Component() override
    {
        qeb::Ptr<IAlpha> self(this);
        ++*m_destroyed;
    }
    int STDMETHODCALLTYPE Alpha() override { return 1; }
    int STDMETHODCALLTYPE Beta() override { return 2; }
    int STDMETHODCALLTYPE BetaPlus() override { return 3; }

private:
    int *m_destroyed;
};

ULONG CountOf(Component *component)
{
    component->AddRef();
    return component->Release();
}

// Every identifier asked through every interface of the object: the
// listed interfaces, the base a listed one names, IID_IUnknown as one
// identity, and nothing else (null stored, no reference added).
TEST(ImplementsTest, AnswersListedInterfacesTheirBasesAndOneIdentity)
{
    int destroyed = 0;
    qeb::Ptr<Component> component = qeb::Create<Component>(&destroyed);
    ASSERT_TRUE(component);
    Component *c = component.Get();
    IUnknown *const identity = static_cast<IAlpha *>(c);
    GUID nearAlpha = IID_IAlpha;
    nearAlpha.Data4[7] ^= 0x80;
    const struct {
        const char *name;
        const GUID &iid;
        void *expected; // null: not offered
    } answers[] = {
        {"IUnknown", IID_IUnknown, identity},
        {"IAlpha", IID_IAlpha, static_cast<IAlpha *>(c)},
        {"IBetaPlus", IID_IBetaPlus, static_cast<IBetaPlus *>(c)},
        {"IBeta, the base of IBetaPlus", IID_IBeta, static_cast<IBeta *>(c)},
        {"IUnlisted", IID_IUnlisted, nullptr},
        {"IQEB", IID_IQEB, nullptr},
        {"one bit away from IAlpha", nearAlpha, nullptr},
    };
    const struct {
        const char *name;
        IUnknown *entry;
    } entries[] = {
        {"through IAlpha", static_cast<IAlpha *>(c)},
        {"through IBetaPlus", static_cast<IBetaPlus *>(c)},
        {"through IBeta", static_cast<IBeta *>(c)},
    };
    for (const auto &entry : entries) {
        for (const auto &answer : answers) {
            SCOPED_TRACE(testing::Message() << answer.name << " " << entry.name);
            void *got = &destroyed; // anything but null, to see it written
            const HRESULT hr = entry.entry->QueryInterface(answer.iid, &got);
            EXPECT_EQ(hr, answer.expected ? S_OK : E_NOINTERFACE);
            EXPECT_EQ(got, answer.expected);
            EXPECT_EQ(CountOf(c), answer.expected ? 2u : 1u);
            if (hr == S_OK && got)
                entry.entry->Release();
        }
        EXPECT_EQ(entry.entry->QueryInterface(IID_IUnknown, nullptr), E_POINTER);
    }
    EXPECT_EQ(c->Identity(), identity);
    EXPECT_EQ(CountOf(c), 1u);
    EXPECT_EQ(destroyed, 0);
}

// The last Release destroys the object once and returns 0, though the
// destructor takes and drops a reference of its own; the Releases before
// return the references left.
TEST(ImplementsTest, LastReleaseDestroysExactlyOnce)
{
    int destroyed = 0;
    IAlpha *alpha = qeb::Create<Component>(&destroyed).Detach();
    ASSERT_TRUE(alpha);
    EXPECT_EQ(alpha->AddRef(), 2u);
    EXPECT_EQ(alpha->AddRef(), 3u);
    EXPECT_EQ(alpha->Release(), 2u);
    EXPECT_EQ(alpha->Release(), 1u);
    EXPECT_EQ(destroyed, 0);
    EXPECT_EQ(alpha->Release(), 0u);
    EXPECT_EQ(destroyed, 1);
}

// A Ptr<IUnknown> made from a component with two interfaces, each with
// its own IUnknown, holds the component's identity, the pointer its
// QueryInterface gives for IID_IUnknown, with one reference of its own.
TEST(ImplementsTest, PtrToIUnknownOfAComponentIsItsIdentity)
{
    int destroyed = 0;
    qeb::Ptr<Component> component = qeb::Create<Component>(&destroyed);
    ASSERT_TRUE(component);
    Component *c = component.Get();
    void *asked = nullptr;
    ASSERT_EQ(static_cast<IBetaPlus *>(c)->QueryInterface(IID_IUnknown, &asked), S_OK);
    qeb::Ptr<IUnknown> viaQuery;
    viaQuery.Attach(static_cast<IUnknown *>(asked));
    {
        qeb::Ptr<IUnknown> fromPtr = component;
        qeb::Ptr<IUnknown> fromPointer(c);
        qeb::Ptr<IUnknown> assigned;
        assigned = component;
        for (const qeb::Ptr<IUnknown> *identity : {&fromPtr, &fromPointer, &assigned})
            EXPECT_EQ(*identity, viaQuery);
        EXPECT_EQ(CountOf(c), 5u);
        qeb::Ptr<IUnknown> fromEmpty = qeb::Ptr<Component>();
        EXPECT_FALSE(fromEmpty);
    }
    EXPECT_EQ(CountOf(c), 2u);
    viaQuery.Reset();
    // The identity as the last reference: its Release destroys the object.
    qeb::Ptr<IUnknown> last = std::move(component);
    EXPECT_FALSE(component);
    EXPECT_EQ(last.Get(), c->Identity());
    last.Reset();
    EXPECT_EQ(destroyed, 1);
}

// Threads each holding one reference release at the same moment, many
// times over: in every round exactly one Release returns 0, and the object
// is destroyed once.
TEST(ImplementsTest, RacingReleasesDestroyOnceEveryRound)
{
    const int kThreads = 4, kRounds = 300;
    int badRounds = 0, lateRounds = 0;
    for (int round = 0; round < kRounds; ++round) {
        int destroyed = 0;
        IAlpha *alpha = qeb::Create<Component>(&destroyed).Detach();
        ASSERT_TRUE(alpha);
        for (int t = 1; t < kThreads; ++t)
            alpha->AddRef();
        std::atomic<int> ready{0}, zeros{0}, late{0};
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([&] {
                ++ready; // all released at once, or after the deadline
                if (!qebtest::WaitUntil([&] { return ready == kThreads; }))
                    ++late;
                if (alpha->Release() == 0)
                    ++zeros;
            });
        }
        for (std::thread &thread : threads)
            thread.join();
        if (zeros != 1 || destroyed != 1)
            ++badRounds;
        lateRounds += late > 0;
    }
    EXPECT_EQ(badRounds, 0);
    EXPECT_EQ(lateRounds, 0) << "threads that never all started";
}

// A component whose constructor allocates too: it holds a long name and a
// table.
class Heavy final : public qeb::Implements<IUnknown> {
public:
    explicit Heavy(const char *name) : m_name(name), m_table(64, 0) {}

private:
    std::string m_name;
    std::vector<int> m_table;
};

// Each allocation of a creation failed in turn: Create gives an empty
// pointer, throws nothing and leaves nothing allocated; then, with memory,
// it gives the object, which its last Release frees.
TEST(ImplementsTest, CreateWithoutMemoryGivesNullAndLeaksNothing)
{
    const char *name = "a name longer than any string keeps inside itself";
    const long before = qebtest::LiveAllocations();
    int failures = 0;
    for (long n = 1; n < 10; ++n) {
        qebtest::ScopedAllocationFailure fail(n);
        qeb::Ptr<Heavy> heavy = qeb::Create<Heavy>(name);
        if (!qebtest::AllocationFailed()) {
            EXPECT_TRUE(heavy) << "allocation " << n;
            EXPECT_GT(qebtest::LiveAllocations(), before);
            break;
        }
        ++failures;
        EXPECT_FALSE(heavy) << "allocation " << n;
        EXPECT_EQ(qebtest::LiveAllocations(), before) << "allocation " << n;
    }
    EXPECT_EQ(failures, 3) << "the object, its name and its table";
    EXPECT_EQ(qebtest::LiveAllocations(), before);
}

// An exception in the body of a call becomes its result.
TEST(CallSafelyTest, ExceptionsBecomeResults)
{
    const struct {
        const char *what;
        std::function<HRESULT()> body;
        HRESULT expected;
    } cases[] = {
        {"returns S_FALSE", [] { return S_FALSE; }, S_FALSE},
        {"throws std::bad_alloc", []() -> HRESULT { throw std::bad_alloc(); }, E_OUTOFMEMORY},
        {"throws std::runtime_error", []() -> HRESULT { throw std::runtime_error("no"); }, E_FAIL},
        {"throws an int", []() -> HRESULT { throw 7; }, E_FAIL},
    };
    for (const auto &c : cases)
        EXPECT_EQ(qeb::CallSafely(c.body), c.expected) << c.what;
}

// ------------------------------------------------------------------------
// qeb::ResultName.

// Each code the module and the helpers give by its name; any other by its
// number, eight of them at once still each its own.
TEST(ResultNameTest, NamesKnownCodesAndNumbersTheRest)
{
    const struct {
        HRESULT hr;
        const char *expected;
    } cases[] = {
        {S_OK, "S_OK"},
        {S_FALSE, "S_FALSE"},
        {E_NOINTERFACE, "E_NOINTERFACE"},
        {E_POINTER, "E_POINTER"},
        {E_FAIL, "E_FAIL"},
        {E_OUTOFMEMORY, "E_OUTOFMEMORY"},
        {static_cast<HRESULT>(0x80070005), "0x80070005"},
        {static_cast<HRESULT>(0x80004001), "0x80004001"},
        {static_cast<HRESULT>(0x00000002), "0x00000002"},
        {static_cast<HRESULT>(0x8000FFFF), "0x8000FFFF"},
    };
    for (const auto &c : cases)
        EXPECT_STREQ(qeb::ResultName(c.hr), c.expected);

    const char *names[8];
    for (unsigned i = 0; i < 8; ++i)
        names[i] = qeb::ResultName(static_cast<HRESULT>(0x80040200u + i));
    for (unsigned i = 0; i < 8; ++i) {
        char expected[16];
        std::snprintf(expected, sizeof expected, "0x%08X", 0x80040200u + i);
        EXPECT_STREQ(names[i], expected) << "the name of the " << i + 1 << ". of eight codes named at once";
    }
}

} // namespace
