/* SPDX-License-Identifier: MIT */
/* Inside the greeter plugin: what its C part offers its C++ part. */
#ifndef GREETER_PARTS_H
#define GREETER_PARTS_H

#include "greeter.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Makes the greeter written in C, with the one reference it is born with.
 * S_OK, or E_OUTOFMEMORY with *ppGreeter null. */
HRESULT CreateCGreeter(IGreeter **ppGreeter);

/* Copies text (length bytes) into the caller's buffer as IGreeter::Greet
 * describes: terminated, cut short if need be, the whole length in
 * *pLength. S_OK, S_FALSE when cut short, E_POINTER. */
HRESULT CopyGreeting(const char *text, ULONG length, char *buffer, ULONG size, ULONG *pLength);

#ifdef __cplusplus
}
#endif

#endif /* GREETER_PARTS_H */
