// SPDX-License-Identifier: MIT
// qeb.hpp in a program built without exceptions (-fno-exceptions), as
// plugin code often is: a component made with Create, also when memory
// runs out, CallSafely, and the loader and the typed registry calls on the
// module. Exits 0 when every check holds; names each one that fails.
//
//   qeb_no_exceptions module-path
#include "qeb.hpp"

#if defined(__cpp_exceptions) || defined(__EXCEPTIONS)
#error "this program is to be built without exceptions"
#endif

#include <cstdio>
#include <cstdlib>
#include <new>

namespace {

bool g_failAllocations = false;
int g_failures = 0;

void Check(bool holds, const char *what)
{
    if (!holds) {
        std::printf("FAILED: %s\n", what);
        ++g_failures;
    }
}

} // namespace

// Every allocation through malloc, so that the nothrow form Create uses can
// be made to fail; the throwing form has nothing to throw, and stops.
void *operator new(std::size_t size)
{
    void *memory = std::malloc(size ? size : 1);
    if (!memory)
        std::abort();
    return memory;
}
void *operator new(std::size_t size, const std::nothrow_t &) noexcept
{
    return g_failAllocations ? nullptr : std::malloc(size ? size : 1);
}
void operator delete(void *memory) noexcept { std::free(memory); }
void operator delete(void *memory, std::size_t) noexcept { std::free(memory); }
void operator delete(void *memory, const std::nothrow_t &) noexcept { std::free(memory); }

namespace {

// {4D2A7C15-0E3B-4F86-9A51-C7E20B6D8F13}
QEB_DEFINE_GUID(KEY_Counted, 0x4D2A7C15, 0x0E3B, 0x4F86, 0x9A, 0x51, 0xC7, 0xE2, 0x0B, 0x6D, 0x8F, 0x13);

class Counted final : public qeb::Implements<IUnknown> {
public:
    explicit Counted(int *destroyed) : m_destroyed(destroyed) {}
    ~Counted() override { ++*m_destroyed; }

private:
    int *m_destroyed;
};

} // namespace

int main(int argc, char **argv)
{
    int destroyed = 0;
    g_failAllocations = true;
    qeb::Ptr<Counted> none = qeb::Create<Counted>(&destroyed);
    g_failAllocations = false;
    Check(!none, "Create without memory gives an empty pointer");

    qeb::Ptr<Counted> counted = qeb::Create<Counted>(&destroyed);
    Check(counted != nullptr, "Create with memory gives the object");
    Check(qeb::CallSafely([] { return S_FALSE; }) == S_FALSE, "CallSafely gives the body's result");

    qeb::Module module;
    if (argc < 2 || !module.Load(argv[1])) {
        std::printf("FAILED: module.Load: %s\n", module.Error());
        return 1;
    }
    Check(module.Initialize() == S_OK, "Initialize");
    qeb::Ptr<IQEB> registry;
    Check(module.GetQEB(registry) == S_OK, "GetQEB");
    Check(qeb::RegisterObject(registry, KEY_Counted, counted) == S_OK, "RegisterObject");
    HRESULT hr = E_POINTER;
    qeb::Ptr<IUnknown> found = qeb::QueryObject<IUnknown>(registry, KEY_Counted, &hr);
    Check(hr == S_OK && found == qeb::Ptr<IUnknown>(counted), "QueryObject finds the object as its identity");
    found = qeb::QueryObject<IQEB>(registry, KEY_Counted, &hr);
    Check(hr == E_NOINTERFACE && !found, "QueryObject as an interface the object lacks");
    Check(qeb::UnregisterObject(registry, KEY_Counted) == S_OK, "UnregisterObject");
    registry.Reset();
    Check(module.Finalize() == S_OK, "Finalize");
    module.Unload();

    counted.Reset();
    Check(destroyed == 1, "the last Release destroys the object once");
    std::printf("%s\n", g_failures ? "some checks failed" : "every check held");
    return g_failures ? 1 : 0;
}
