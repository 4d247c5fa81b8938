// The public header compiles cleanly as C++11, in its C++ form and, with
// CINTERFACE defined, in its C form.
#include "qeb.h"

#include <type_traits>

static_assert(sizeof(GUID) == 16, "GUID is 16 bytes");
static_assert(sizeof(HRESULT) == 4 && std::is_signed<HRESULT>::value, "HRESULT is signed 32-bit");
static_assert(sizeof(ULONG) == 4 && std::is_unsigned<ULONG>::value, "counts are unsigned 32-bit");

#ifdef CINTERFACE
HRESULT header_check_cinterface(IQEB *registry, GUID key)
{
    return IQEB_UnregisterObject(registry, key);
}
#else
static_assert(std::is_abstract<IQEB>::value && std::is_base_of<IUnknown, IQEB>::value,
              "IQEB is an interface derived from IUnknown");
HRESULT header_check_cpp(IQEB *registry, GUID key) { return registry->UnregisterObject(key); }
#endif
