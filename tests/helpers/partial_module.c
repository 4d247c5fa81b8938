/* SPDX-License-Identifier: MIT */
/* A library with two of the module's three entry points: GetQEB is missing,
 * for the loader's error. */
#include "qeb.h"

#if defined(_WIN32)
#define PARTIAL_API __declspec(dllexport)
#else
#define PARTIAL_API __attribute__((visibility("default")))
#endif

PARTIAL_API HRESULT QEB_CALL Initialize(void) { return E_FAIL; }
PARTIAL_API HRESULT QEB_CALL Finalize(void) { return S_OK; }
