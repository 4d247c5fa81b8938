// SPDX-License-Identifier: MIT
// The reference-counted object base, tested on a small object built on it:
// counting and its clamping, destruction at exactly zero with the count
// pinned at 1, and the identity queries.
#include "base/unknown.h"

#include <gtest/gtest.h>


namespace {

using qeb::CYPUnknown;

// {5B0E3C11-7A2D-4E8F-A1B6-C3D4E5F60718}
const GUID IID_ITestThing = {0x5B0E3C11, 0x7A2D, 0x4E8F, {0xA1, 0xB6, 0xC3, 0xD4, 0xE5, 0xF6, 0x07, 0x18}};

// Checks the base's counting through a fixture that builds a new heap object, its count at 1, for
// each of its tests. Calls through the interface pointer are forwarded to the owner's Inner
// methods, while Count and SetCount touch the count directly, so a test can start from zero or
// below. What the destructor saw goes into a record outside the object, readable once the object
// is gone. TearDown releases the object a test leaves behind and expects exactly one destruction.
struct ITestThing : public IUnknown {
    virtual int STDMETHODCALLTYPE Value() = 0;
};

// What the test object's destructor saw.
struct DestructionRecord {
    int destructions = 0;
    // None of the tests expects this value, so a destructor that never wrote the field shows up as
    // a mismatch.
    int countInDestructor = -99;
    bool reenter = false; // make an AddRef/Release pair while destroyed
    ULONG addRefResult = 0, releaseResult = 0;
    int countAfterPair = -99;
};

// The record is borrowed and written by the destructor, so it must outlive the object.
class CTestObject : public CYPUnknown, public ITestThing {
public:
    explicit CTestObject(DestructionRecord *record) : m_record(record) { m_lRefCount = 1; }
    ~CTestObject() override
    {
        ++m_record->destructions;
        m_record->countInDestructor = m_lRefCount;
        if (m_record->reenter) {
            // While this destructor body runs, virtual calls still reach this class's own
            // forwarders, so the pair takes the same path as a call from outside.
            ITestThing *thing = this;
            m_record->addRefResult = thing->AddRef();
            m_record->releaseResult = thing->Release();
            m_record->countAfterPair = m_lRefCount;
        }
    }

    // Where the forwarders are inlined into a test of another class built on
    // the base, GCC guesses that the owner is a CTestObject (speculative
    // devirtualization) and warns about that guessed branch, which never runs.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Warray-bounds"
#endif
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void **ppv) override
    {
        return m_pOwner->InnerQueryInterface(iid, ppv);
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return m_pOwner->InnerAddRef(); }
    ULONG STDMETHODCALLTYPE Release() override { return m_pOwner->InnerRelease(); }
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif
    int STDMETHODCALLTYPE Value() override { return 42; }

    HRESULT STDMETHODCALLTYPE InnerQueryInterface(REFIID iid, void **ppv) noexcept override
    {
        if (qeb::GuidEquals(iid, IID_ITestThing)) {
            if (!ppv)
                return E_POINTER;
            // Converted before it becomes a void pointer: the ITestThing part lies at another
            // address than the object itself, and a caller casts the result straight back to
            // ITestThing.
            ITestThing *thing = this;
            *ppv = thing;
            thing->AddRef();
            return S_OK;
        }
        return CYPUnknown::InnerQueryInterface(iid, ppv);
    }

    int Count() const { return m_lRefCount; }
    void SetCount(int value) { m_lRefCount = value; }
    IUnknown *Identity() { return InnerUnknown(); }
    ITestThing *Thing() { return this; }

private:
    DestructionRecord *m_record;
};

// An object that takes everything from the base, for the base's own answers.
class CPlainObject : public CYPUnknown {
public:
    CPlainObject() { m_lRefCount = 1; }
    IUnknown *Identity() { return InnerUnknown(); }
};

class UnknownTest : public ::testing::Test {
protected:
    void TearDown() override
    {
        // The second condition keeps a dangling pointer from being used when a test destroyed the
        // object without clearing it.
        if (object && record.destructions == 0) {
            // A test may leave any count, such as -1 after an over-release; from 1 a single
            // Release destroys the object.
            object->SetCount(1);
            object->Thing()->Release();
        }
        EXPECT_EQ(record.destructions, 1);
    }
    DestructionRecord record;
    CTestObject *object = new CTestObject(&record);
};

TEST_F(UnknownTest, ObjectsAddressIsItsInnerUnknown)
{
    EXPECT_EQ(static_cast<void *>(object->Identity()), static_cast<void *>(object));
}

TEST_F(UnknownTest, AddRefAndReleaseReturnTheNewCount)
{
    EXPECT_EQ(object->Thing()->AddRef(), 2u);
    EXPECT_EQ(object->Thing()->AddRef(), 3u);
    EXPECT_EQ(object->Thing()->Release(), 2u);
    EXPECT_EQ(object->Identity()->AddRef(), 3u) << "through the inner unknown too";
    EXPECT_EQ(object->Identity()->Release(), 2u);
    EXPECT_EQ(object->Count(), 2);
    EXPECT_EQ(record.destructions, 0);
}

TEST_F(UnknownTest, AddRefFromZeroOrBelowReturnsOne)
{
    struct Case {
        int before;
        ULONG returned;
        int after;
    };
    // The return value is the new count as a ULONG, except that a new count of 0 is reported as 1.
    // From -1 the count becomes 0 and 1 is returned; from -5 it becomes -4, which as a ULONG is
    // 0xFFFFFFFC.
    const Case cases[] = {{0, 1, 1}, {-1, 1, 0}, {-5, 0xFFFFFFFCu, -4}, {1, 2, 2}};
    for (const Case &c : cases) {
        object->SetCount(c.before);
        EXPECT_EQ(object->InnerAddRef(), c.returned) << "count before " << c.before;
        EXPECT_EQ(object->Count(), c.after) << "count before " << c.before;
    }
    EXPECT_EQ(record.destructions, 0);
}

TEST_F(UnknownTest, OverReleaseFromZeroDestroysNothing)
{
    object->SetCount(0);
    // The count goes from 0 to -1, returned as 2^32 - 1. Destruction needs a count of exactly
    // zero, so nothing is deleted.
    EXPECT_EQ(object->Thing()->Release(), 4294967295u);
    EXPECT_EQ(object->Count(), -1);
    EXPECT_EQ(record.destructions, 0);
}

TEST_F(UnknownTest, ReleaseToZeroDestroysOnceWithCountPinnedAtOne)
{
    // Set before the last Release, since the destructor reads it. The calls below take the count
    // from 1 to 2, back to 1, then to 0; inside the destructor it reads 1 again, so the extra pair
    // goes to 2 and back to 1 without reaching zero a second time.
    record.reenter = true;
    object->Thing()->AddRef();
    EXPECT_EQ(object->Thing()->Release(), 1u);
    EXPECT_EQ(record.destructions, 0);
    EXPECT_EQ(object->Thing()->Release(), 0u);
    EXPECT_EQ(record.destructions, 1) << "a pair made during destruction starts no second one";
    EXPECT_EQ(record.countInDestructor, 1);
    EXPECT_EQ(record.addRefResult, 2u);
    EXPECT_EQ(record.releaseResult, 1u);
    EXPECT_EQ(record.countAfterPair, 1);
    // The object is gone; null tells TearDown to leave it alone and only check the record.
    object = nullptr;
}

TEST_F(UnknownTest, NullOutPointerGivesEPointerForEveryIdentifier)
{
    const GUID other = {1, 2, 3, {4, 5, 6, 7, 8, 9, 10, 11}};
    // One identifier the base answers, one the derived class answers and one nobody does: the null
    // pointer is reported ahead of E_NOINTERFACE.
    for (const GUID *iid : {&IID_IUnknown, &IID_ITestThing, &other}) {
        EXPECT_EQ(object->Thing()->QueryInterface(*iid, nullptr), E_POINTER);
        EXPECT_EQ(object->Identity()->QueryInterface(*iid, nullptr), E_POINTER);
    }
    EXPECT_EQ(object->Count(), 1);
}

TEST_F(UnknownTest, IdentityQueriesGiveTheInnerUnknownAndBack)
{
    void *identity = nullptr, *again = nullptr, *thing = nullptr;
    ASSERT_EQ(object->Thing()->QueryInterface(IID_IUnknown, &identity), S_OK);
    EXPECT_EQ(identity, static_cast<void *>(object->Identity()));
    EXPECT_NE(identity, static_cast<void *>(object->Thing()));
    ASSERT_EQ(object->Thing()->QueryInterface(IID_IUnknown, &again), S_OK);
    EXPECT_EQ(again, identity);
    ASSERT_EQ(static_cast<IUnknown *>(identity)->QueryInterface(IID_ITestThing, &thing), S_OK);
    EXPECT_EQ(thing, static_cast<void *>(object->Thing()));
    // One reference from construction and three from the queries make 4; the releases below bring
    // it back to 1.
    EXPECT_EQ(object->Count(), 4) << "each successful query adds exactly one reference";
    static_cast<IUnknown *>(identity)->Release();
    static_cast<IUnknown *>(again)->Release();
    static_cast<ITestThing *>(thing)->Release();
    EXPECT_EQ(object->Count(), 1);
}

TEST_F(UnknownTest, IdentifierOffByOneByteIsNotIUnknown)
{
    for (size_t i = 0; i < sizeof(GUID); ++i) {
        GUID iid = IID_IUnknown;
        // Flipping the lowest bit of each byte in turn catches a comparison that skips part of the
        // GUID.
        reinterpret_cast<unsigned char *>(&iid)[i] ^= 0x01;
        // Starting from non-null, a null afterwards proves that the failed query wrote it.
        void *out = &iid; // anything non-null
        EXPECT_EQ(object->Identity()->QueryInterface(iid, &out), E_NOINTERFACE) << "byte " << i;
        EXPECT_EQ(out, nullptr) << "byte " << i;
    }
    EXPECT_EQ(object->Count(), 1);
}

TEST(UnknownBaseTest, BaseAnswersOnlyIUnknown)
{
    CPlainObject *plain = new CPlainObject;
    void *out = nullptr;
    EXPECT_EQ(plain->Identity()->QueryInterface(IID_ITestThing, &out), E_NOINTERFACE);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(plain->Identity()->QueryInterface(IID_IQEB, &out), E_NOINTERFACE);
    ASSERT_EQ(plain->Identity()->QueryInterface(IID_IUnknown, &out), S_OK);
    EXPECT_EQ(out, static_cast<void *>(plain->Identity()));
    // Construction and the one successful query make 2 references, so these releases return 1 and
    // then 0.
    EXPECT_EQ(plain->Identity()->Release(), 1u);
    EXPECT_EQ(plain->Identity()->Release(), 0u);
}

} // namespace
