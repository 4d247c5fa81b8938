// SPDX-License-Identifier: MIT
// IsEqualGUID, IsEqualIID and QEB_DEFINE_GUID, from C++ and from C.
#include "helpers/guid_helpers_c.h"

#include "qeb.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

QEB_DEFINE_GUID(kDefined, 0x01020304, 0x0506, 0x0708, 0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x0E, 0x0F, 0x10);

// Equal only when all 16 bytes are: a change in any one byte, or in its top
// bit alone, makes another identifier, from C++ and from C alike.
TEST(GuidHelpersTest, EqualExactlyWhenAllSixteenBytesAre)
{
    const GUID base = kDefined;
    EXPECT_TRUE(IsEqualGUID(base, kDefined));
    EXPECT_TRUE(IsEqualIID(base, kDefined));
    EXPECT_TRUE(qebtest_IsEqualGUID(&base, &kDefined));
    EXPECT_TRUE(qebtest_IsEqualIID(&base, &kDefined));
    for (size_t byte = 0; byte < sizeof(GUID); ++byte) {
        for (unsigned char flip : {0x01, 0x80}) {
            GUID other = base;
            unsigned char bytes[sizeof(GUID)];
            std::memcpy(bytes, &other, sizeof bytes);
            bytes[byte] = static_cast<unsigned char>(bytes[byte] ^ flip);
            std::memcpy(&other, bytes, sizeof bytes);
            SCOPED_TRACE(testing::Message() << "byte " << byte << " ^ " << int(flip));
            EXPECT_FALSE(IsEqualGUID(base, other));
            EXPECT_FALSE(IsEqualIID(other, base));
            EXPECT_FALSE(qebtest_IsEqualGUID(&base, &other));
            EXPECT_FALSE(qebtest_IsEqualIID(&other, &base));
        }
    }
}

// The fields land where they are written, the same in C and in C++.
TEST(GuidHelpersTest, DefinedIdentifierHasItsFieldsInOrder)
{
    const GUID fromC = qebtest_DefinedInC();
    for (const GUID &guid : {kDefined, fromC}) {
        EXPECT_EQ(guid.Data1, 0x01020304u);
        EXPECT_EQ(guid.Data2, 0x0506u);
        EXPECT_EQ(guid.Data3, 0x0708u);
        for (int i = 0; i < 8; ++i)
            EXPECT_EQ(guid.Data4[i], 0x09 + i) << "Data4[" << i << "]";
    }
    EXPECT_TRUE(IsEqualGUID(kDefined, fromC));
}

} // namespace
