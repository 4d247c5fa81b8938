/* The public header compiles cleanly as strict C99, and its C form has the
 * expected shape: a table pointer first, the operations in table order. */
#include "qeb.h"

#include <stddef.h>

typedef char check_guid_size[sizeof(GUID) == 16 ? 1 : -1];
typedef char check_hresult_size[sizeof(HRESULT) == 4 ? 1 : -1];
typedef char check_count_size[sizeof(ULONG) == 4 ? 1 : -1];
typedef char check_vtbl_first[offsetof(IQEB, lpVtbl) == 0 ? 1 : -1];
typedef char check_query_object_last[offsetof(IQEBVtbl, QueryObject) == 5 * sizeof(void (*)(void)) ? 1 : -1];

HRESULT header_check_c(IQEB *registry, GUID key, IUnknown *object)
{
    IUnknown *found = NULL;
    HRESULT hr = IQEB_RegisterObject(registry, key, object);
    if (SUCCEEDED(hr))
        hr = IQEB_QueryObject(registry, key, &found);
    if (SUCCEEDED(hr))
        IUnknown_Release(found);
    return FAILED(hr) ? hr : IQEB_UnregisterObject(registry, key);
}
