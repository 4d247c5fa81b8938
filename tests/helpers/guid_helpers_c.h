/* SPDX-License-Identifier: MIT */
/* The C side of the GUID helper tests (guid_helpers_c.c). */
#ifndef QEB_TESTS_GUID_HELPERS_C_H
#define QEB_TESTS_GUID_HELPERS_C_H

#include "qeb.h"

#ifdef __cplusplus
extern "C" {
#endif

int qebtest_IsEqualGUID(const GUID *a, const GUID *b);
int qebtest_IsEqualIID(const IID *a, const IID *b);
/* {01020304-0506-0708-090A-0B0C0D0E0F10}, made by QEB_DEFINE_GUID in C. */
GUID qebtest_DefinedInC(void);

#ifdef __cplusplus
}
#endif

#endif /* QEB_TESTS_GUID_HELPERS_C_H */
