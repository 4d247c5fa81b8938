/* SPDX-License-Identifier: MIT */
/*
 * The header's C form as a C host or component sees it: IQEB with its
 * table of function pointers, IUnknown with its own, and the pointer types
 * of the three exported functions. The module is built from C++ and so
 * describes only the C++ form; scripts/abi.sh builds this file with debug
 * information into a small shared object, whose one export takes these
 * types, and compares that with its baseline too.
 */
#include "qeb.h"

QEB_EXPORT void qeb_abi_c_form(IQEB *registry, IQEBVtbl *table, IUnknown *object,
                               IUnknownVtbl *objectTable, QEB_PFN_Initialize initialize,
                               QEB_PFN_Finalize finalize, QEB_PFN_GetQEB getQEB);

void qeb_abi_c_form(IQEB *registry, IQEBVtbl *table, IUnknown *object, IUnknownVtbl *objectTable,
                    QEB_PFN_Initialize initialize, QEB_PFN_Finalize finalize, QEB_PFN_GetQEB getQEB)
{
    (void)registry;
    (void)table;
    (void)object;
    (void)objectTable;
    (void)initialize;
    (void)finalize;
    (void)getQEB;
}
