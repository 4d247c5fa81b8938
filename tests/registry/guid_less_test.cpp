// The order of registry keys.
#include "registry/registry.h"

#include "support/mock_object.h"

#include <gtest/gtest.h>

namespace {

using qeb::GuidLess;
using qebtest::MakeGuid;

struct OrderCase {
    const char *what;
    GUID smaller;
    GUID greater;
};

// In each case the two keys differ only in the field named, and the first
// sorts before the second.
const OrderCase kOrderCases[] = {
    {"Data1", MakeGuid(1, 9, 9, {9}), MakeGuid(2, 0, 0, {0})},
    {"Data1 unsigned", MakeGuid(0x7FFFFFFF), MakeGuid(0x80000000)},
    {"Data2", MakeGuid(5, 1, 9, {9}), MakeGuid(5, 2, 0, {0})},
    {"Data2 unsigned", MakeGuid(5, 0x7FFF), MakeGuid(5, 0x8000)},
    {"Data3", MakeGuid(5, 5, 1, {9}), MakeGuid(5, 5, 2, {0})},
    {"Data3 unsigned", MakeGuid(5, 5, 0x7FFF), MakeGuid(5, 5, 0x8000)},
    {"Data4[0..3] little-endian", MakeGuid(5, 5, 5, {0x01, 0, 0, 0, 9}), MakeGuid(5, 5, 5, {0, 0x01, 0, 0, 0})},
    {"Data4[0..3] high byte", MakeGuid(5, 5, 5, {0xFF, 0xFF, 0xFF, 0x7F}), MakeGuid(5, 5, 5, {0, 0, 0, 0x80})},
    {"Data4[4..7] little-endian", MakeGuid(5, 5, 5, {0, 0, 0, 0, 0x01, 0, 0, 0}),
     MakeGuid(5, 5, 5, {0, 0, 0, 0, 0, 0x01, 0, 0})},
    {"Data4[4..7] high byte", MakeGuid(5, 5, 5, {0, 0, 0, 0, 0xFF, 0, 0, 0}),
     MakeGuid(5, 5, 5, {0, 0, 0, 0, 0, 0, 0, 0x01})},
    {"all-zero key first", MakeGuid(0), MakeGuid(0, 0, 0, {0, 0, 0, 0, 0, 0, 0, 1})},
};

TEST(GuidLessTest, FirstDifferingFieldDecides)
{
    for (const OrderCase &c : kOrderCases) {
        EXPECT_TRUE(GuidLess()(c.smaller, c.greater)) << c.what;
        EXPECT_FALSE(GuidLess()(c.greater, c.smaller)) << c.what;
    }
}

TEST(GuidLessTest, EqualKeysAreNotLess)
{
    for (const OrderCase &c : kOrderCases) {
        EXPECT_FALSE(GuidLess()(c.smaller, c.smaller)) << c.what;
        EXPECT_FALSE(GuidLess()(c.greater, c.greater)) << c.what;
    }
    EXPECT_FALSE(GuidLess()(IID_IQEB, IID_IQEB));
}

TEST(GuidLessTest, EarlierFieldOutranksLaterOnes)
{
    // Data1 is smaller, everything after it greater.
    const GUID a = MakeGuid(1, 0xFFFF, 0xFFFF, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF});
    const GUID b = MakeGuid(2, 0, 0, {0, 0, 0, 0, 0, 0, 0, 0});
    EXPECT_TRUE(GuidLess()(a, b));
    EXPECT_FALSE(GuidLess()(b, a));
}

} // namespace
