// SPDX-License-Identifier: MIT
// The order of registry keys.
#include "registry/registry.h"

#include "support/mock_object.h"

#include <gtest/gtest.h>

namespace {

using qeb::GuidLess;
using qebtest::MakeGuid;

// One row of a table-driven test: a label and two keys that must compare as strictly ordered, so
// swapping the two keys turns a valid row into a failing one.
struct OrderCase {
    // Printed when a check fails, since the rows share the same source lines and could not be told
    // apart otherwise.
    const char *what;
    GUID smaller;
    GUID greater;
};

// In each case the two keys differ only in the field named, and the first
// sorts before the second.
const OrderCase kOrderCases[] = {
    {"Data1", MakeGuid(1, 9, 9, {9, 9, 9, 9, 9, 9, 9, 9}), MakeGuid(2, 9, 9, {9, 9, 9, 9, 9, 9, 9, 9})},
    {"Data1 unsigned", MakeGuid(0x7FFFFFFF), MakeGuid(0x80000000)},
    {"Data2", MakeGuid(5, 1, 9, {9, 9, 9, 9, 9, 9, 9, 9}), MakeGuid(5, 2, 9, {9, 9, 9, 9, 9, 9, 9, 9})},
    {"Data2 unsigned", MakeGuid(5, 0x7FFF), MakeGuid(5, 0x8000)},
    {"Data3", MakeGuid(5, 5, 1, {9, 9, 9, 9, 9, 9, 9, 9}), MakeGuid(5, 5, 2, {9, 9, 9, 9, 9, 9, 9, 9})},
    {"Data3 unsigned", MakeGuid(5, 5, 0x7FFF), MakeGuid(5, 5, 0x8000)},
    {"Data4[0..3] little-endian", MakeGuid(5, 5, 5, {0x01, 0, 0, 0, 9, 9, 9, 9}),
     MakeGuid(5, 5, 5, {0, 0x01, 0, 0, 9, 9, 9, 9})},
    {"Data4[0..3] unsigned word", MakeGuid(5, 5, 5, {0xFF, 0xFF, 0xFF, 0x7F}), MakeGuid(5, 5, 5, {0, 0, 0, 0x80})},
    {"Data4[0..3] unsigned bytes", MakeGuid(5, 5, 5, {0x80, 0, 0, 0}), MakeGuid(5, 5, 5, {0, 0x01, 0, 0})},
    {"Data4[4..7] little-endian", MakeGuid(5, 5, 5, {9, 9, 9, 9, 0x01, 0, 0, 0}),
     MakeGuid(5, 5, 5, {9, 9, 9, 9, 0, 0x01, 0, 0})},
    {"Data4[4..7] high byte", MakeGuid(5, 5, 5, {0, 0, 0, 0, 0xFF, 0, 0, 0}),
     MakeGuid(5, 5, 5, {0, 0, 0, 0, 0, 0, 0, 0x01})},
    {"Data4[4..7] unsigned word", MakeGuid(5, 5, 5, {0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0x7F}),
     MakeGuid(5, 5, 5, {0, 0, 0, 0, 0, 0, 0, 0x80})},
    {"Data4[4..7] unsigned bytes", MakeGuid(5, 5, 5, {0, 0, 0, 0, 0x80, 0, 0, 0}),
     MakeGuid(5, 5, 5, {0, 0, 0, 0, 0, 0x01, 0, 0})},
    {"all-zero key first", MakeGuid(0), MakeGuid(0, 0, 0, {0, 0, 0, 0, 0, 0, 0, 1})},
};

// Data4 is checked as two 32-bit little-endian words, not byte by byte: {0x01, 0, 0, 0} reads as 1
// and {0, 0x01, 0, 0} as 256, so the first sorts lower although its first byte is larger. The 0x80
// rows fail if bytes are sign-extended, as 128 must stay below 256.
TEST(GuidLessTest, FirstDifferingFieldDecides)
{
    for (const OrderCase &c : kOrderCases) {
        EXPECT_TRUE(GuidLess()(c.smaller, c.greater)) << c.what;
        // The reverse must be false too, or a comparison that is true for any two different keys
        // would pass.
        EXPECT_FALSE(GuidLess()(c.greater, c.smaller)) << c.what;
    }
}

// A comparison written as "less or equal" passes the ordered pairs above and fails only here.
// Ordered containers need this, as they take two keys as equal when neither is less.
TEST(GuidLessTest, EqualKeysAreNotLess)
{
    for (const OrderCase &c : kOrderCases) {
        EXPECT_FALSE(GuidLess()(c.smaller, c.smaller)) << c.what;
        EXPECT_FALSE(GuidLess()(c.greater, c.greater)) << c.what;
    }
    EXPECT_FALSE(GuidLess()(IID_IQEB, IID_IQEB));
}

// The table above keeps the other fields equal, so it cannot show which field takes precedence.
// Here the later fields pull the other way: the last row compares 0x7F000000 with 0x80000000 in
// the first word while the second word is 0xFFFFFFFF against 0, so reading Data4 as one 64-bit
// little-endian number would reverse it.
TEST(GuidLessTest, EarlierFieldOutranksLaterOnes)
{
    // In each case the first key is smaller in the field named and greater
    // in every field after it.
    const OrderCase cases[] = {
        {"Data1", MakeGuid(1, 0xFFFF, 0xFFFF, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}),
         MakeGuid(2, 0, 0, {0, 0, 0, 0, 0, 0, 0, 0})},
        {"Data2", MakeGuid(2, 1, 0xFFFF, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}), MakeGuid(2, 2)},
        {"Data3", MakeGuid(2, 2, 1, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}), MakeGuid(2, 2, 2)},
        {"Data4[0..3]", MakeGuid(2, 2, 2, {0, 0, 0, 0x7F, 0xFF, 0xFF, 0xFF, 0xFF}), MakeGuid(2, 2, 2, {0, 0, 0, 0x80})},
    };
    for (const OrderCase &c : cases) {
        EXPECT_TRUE(GuidLess()(c.smaller, c.greater)) << c.what;
        EXPECT_FALSE(GuidLess()(c.greater, c.smaller)) << c.what;
    }
}

} // namespace
