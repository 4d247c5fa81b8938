// SPDX-License-Identifier: MIT
// Keys and addresses written as the checked module's reports and gdb's
// `info qeb` write them, and the small steps the programs that expect those
// lines share: a registry's identity, a function of the loaded module.
#ifndef QEB_TESTS_DEBUG_TEXT_H
#define QEB_TESTS_DEBUG_TEXT_H

#include "qeb.h"
#include "support/module_loader.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string>

namespace qebtest {

// 0x and lower-case hexadecimal digits, no leading zeros.
inline std::string Address(const void *pointer)
{
    char text[32];
    std::snprintf(text, sizeof text, "0x%" PRIxPTR, reinterpret_cast<uintptr_t>(pointer));
    return text;
}

// {xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx}, upper case.
inline std::string Key(const GUID &key)
{
    char text[40];
    std::snprintf(text, sizeof text, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}",
                  static_cast<unsigned>(key.Data1), key.Data2, key.Data3, key.Data4[0], key.Data4[1], key.Data4[2],
                  key.Data4[3], key.Data4[4], key.Data4[5], key.Data4[6], key.Data4[7]);
    return text;
}

// The registry's own address: its IUnknown, which is not its IQEB.
inline IUnknown *Identity(IQEB *registry)
{
    void *identity = nullptr;
    registry->QueryInterface(IID_IUnknown, &identity);
    static_cast<IUnknown *>(identity)->Release();
    return static_cast<IUnknown *>(identity);
}

template <typename F>
F ModuleFunction(qeb_module module, const char *name)
{
    void *address = qeb_symbol(module, name);
    F function;
    std::memcpy(&function, &address, sizeof function);
    return function;
}

} // namespace qebtest

#endif // QEB_TESTS_DEBUG_TEXT_H
