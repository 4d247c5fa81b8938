/* SPDX-License-Identifier: MIT */
/* Loading the built module as a host does, for tests in C and C++. */
#ifndef QEB_TESTS_MODULE_LOADER_H
#define QEB_TESTS_MODULE_LOADER_H

#if defined(_WIN32)
#include <windows.h>
#include <string.h>
typedef HMODULE qeb_module;
static inline qeb_module qeb_load(const char *path) { return LoadLibraryA(path); }
/* Returned as dlsym does; copied, since C has no cast from a function
 * pointer to an object pointer. */
static inline void *qeb_symbol(qeb_module module, const char *name)
{
    FARPROC function = GetProcAddress(module, name);
    void *address;
    memcpy(&address, &function, sizeof address);
    return address;
}
static inline int qeb_unload(qeb_module module) { return FreeLibrary(module) ? 0 : -1; }
/* True while the module is still mapped into the process. */
static inline int qeb_is_loaded(const char *path)
{
    const char *name = path, *p;
    for (p = path; *p; ++p)
        if (*p == '/' || *p == '\\')
            name = p + 1;
    return GetModuleHandleA(name) != NULL;
}
#else
#include <dlfcn.h>
#include <stddef.h>
typedef void *qeb_module;
static inline qeb_module qeb_load(const char *path) { return dlopen(path, RTLD_NOW | RTLD_LOCAL); }
static inline void *qeb_symbol(qeb_module module, const char *name) { return dlsym(module, name); }
static inline int qeb_unload(qeb_module module) { return dlclose(module); }
static inline int qeb_is_loaded(const char *path)
{
    void *module = dlopen(path, RTLD_NOW | RTLD_NOLOAD);
    if (module)
        dlclose(module);
    return module != NULL;
}
#endif

/* Whether the last unload of a library unmaps it, as on glibc, macOS and
 * Windows. musl's dlclose never unloads a library, by its design: a library
 * once loaded stays for the life of the process, and the module's clean-up
 * at unload runs only when the process exits. The tests that prove a real
 * unload are skipped there, with this reason (tests/CMakeLists.txt defines
 * QEB_TEST_DLCLOSE_KEEPS_LIBRARIES for a musl build). */
#if defined(QEB_TEST_DLCLOSE_KEEPS_LIBRARIES)
#define QEB_UNLOAD_UNMAPS 0
#else
#define QEB_UNLOAD_UNMAPS 1
#endif
#define QEB_UNLOAD_KEEPS_WHY \
    "musl's dlclose never unloads a library (by design): the module stays mapped until the process exits"

#endif /* QEB_TESTS_MODULE_LOADER_H */
