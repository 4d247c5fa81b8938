/* SPDX-License-Identifier: MIT */
/* The GUID helpers as C sees them: IsEqualGUID and IsEqualIID on pointers,
 * QEB_DEFINE_GUID at file scope. Called from guid_helpers_test.cpp. */
#include "qeb.h"

#include "helpers/guid_helpers_c.h"

QEB_DEFINE_GUID(kDefinedInC, 0x01020304, 0x0506, 0x0708, 0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x0E, 0x0F, 0x10);

int qebtest_IsEqualGUID(const GUID *a, const GUID *b) { return IsEqualGUID(a, b); }
int qebtest_IsEqualIID(const IID *a, const IID *b) { return IsEqualIID(a, b); }
GUID qebtest_DefinedInC(void) { return kDefinedInC; }
