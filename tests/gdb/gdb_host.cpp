// SPDX-License-Identifier: MIT
// The host that the gdb tests run: it fills the registry with known entries
// and stops in qeb_gdb_stop(phase) three times. Before each stop it writes
// what `info qeb` must print then to EXPECTED.<phase>, and what
// `info qeb qeb_gdb_held` must print to EXPECTED.named.<phase>.
//
//   qeb_gdb_host MODULE EXPECTED
//
// At stop 1 qeb_gdb_ptr, a qeb::Ptr<IQEB>, holds the first registry too
// (the host's own reference, handed to it for that stop), and so does
// qeb_gdb_holder, a holder whose pointer member has another name;
// qeb_gdb_empty is an empty qeb::Ptr throughout.
//
//   1  live: four entries, two objects (one C++, once through another
//      interface, one C), keys whose order differs from the order they
//      were registered in
//   2  after Finalize and a second Initialize: the first registry, still
//      held by the host, let go; the second live with one entry and one
//      advised sink
//   3  after the second Finalize, everything released: empty, and the
//      first registry destroyed
#include "qeb.h"
#include "qeb.hpp"
#include "support/debug_text.h"
#include "support/mock_object.h"
#include "support/mock_sink.h"
#include "support/module_loader.h"

#include <cstdio>
#include <cstdlib>
#include <string>

extern "C" IUnknown *gdb_host_switch(void);

// The first registry, for `info qeb qeb_gdb_held`: at stop 1 its
// IUnknown, then its IQEB, kept after Finalize and then after its
// destruction. Only gdb reads it: kept, and written, also by link-time
// optimisation.
extern "C" void *volatile qeb_gdb_held;
__attribute__((used)) void *volatile qeb_gdb_held = nullptr;

// For `info qeb qeb_gdb_ptr` and `info qeb qeb_gdb_empty`.
__attribute__((used)) qeb::Ptr<IQEB> qeb_gdb_ptr;
__attribute__((used)) qeb::Ptr<IUnknown> qeb_gdb_empty;
struct GdbHolder {
    unsigned long tag;
    IQEB *registry;
};
__attribute__((used)) GdbHolder qeb_gdb_holder = {0, nullptr};

// Where gdb stops; kept out of line and not folded away.
extern "C" __attribute__((noinline)) void qeb_gdb_stop(int phase)
{
    __asm__ volatile("" : : "r"(phase) : "memory");
}

namespace {

using qebtest::Address;
using qebtest::Identity;
using qebtest::Key;
using qebtest::ModuleFunction;

const GUID kZero = {0, 0, 0, {0, 0, 0, 0, 0, 0, 0, 0}};
// Data4 compared as little-endian words: 01 00 00 00 sorts before 00 01 00 00.
const GUID kWordOne = {0x5A1E0000, 0, 0, {0x01, 0, 0, 0, 0, 0, 0, 0}};
const GUID kWord256 = {0x5A1E0000, 0, 0, {0, 0x01, 0, 0, 0, 0, 0, 0}};
const GUID kLast = {0xFFFFFFFF, 0xFFFF, 0xFFFF, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}};

struct Entry {
    const GUID *key;
    IUnknown *object;
    const char *table;
};

std::string Registry(IQEB *registry, const char *how, int references, const Entry *entries, int count)
{
    std::string text = "registry " + Address(Identity(registry)) + " (IQEB " + Address(registry) + "), " + how +
                       ": " + std::to_string(references) + (references == 1 ? " reference, " : " references, ") +
                       std::to_string(count) + (count == 1 ? " entry\n" : " entries\n");
    for (int i = 0; i < count; ++i)
        text += "  " + Key(*entries[i].key) + " " + Address(entries[i].object) + " " + entries[i].table + "\n";
    return text;
}

#if QEB_CHECKED
const bool kChecked = true;
#else
const bool kChecked = false;
#endif
const char *const kUntracked =
    "registries let go by Finalize: not tracked in this build (configure with -DQEB_CHECKED=ON)\n";

void Write(const std::string &name, const std::string &text)
{
    FILE *file = std::fopen(name.c_str(), "w");
    if (!file || std::fputs(text.c_str(), file) < 0 || std::fclose(file) != 0) {
        std::fprintf(stderr, "cannot write %s\n", name.c_str());
        std::exit(1);
    }
}

// What `info qeb` and `info qeb qeb_gdb_held` must print at this stop.
void Stop(const std::string &expected, int phase, const std::string &text, const std::string &named)
{
    Write(expected + "." + std::to_string(phase), text);
    Write(expected + ".named." + std::to_string(phase), named);
    qeb_gdb_stop(phase);
}

} // namespace

int main(int argc, char **argv)
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s MODULE EXPECTED\n", argv[0]);
        return 2;
    }
    const std::string module = argv[1], expected = argv[2];
    qeb_module handle = qeb_load(module.c_str());
    if (!handle) {
        std::fprintf(stderr, "cannot load %s\n", module.c_str());
        return 1;
    }
    auto initialize = ModuleFunction<PFN_Initialize>(handle, "Initialize");
    auto finalize = ModuleFunction<PFN_Finalize>(handle, "Finalize");
    auto getQEB = ModuleFunction<PFN_GetQEB>(handle, "GetQEB");

    // A C++ object, registered through its IUnknown and through its second
    // interface, and an object written in C.
    qebtest::MockObject lamp("lamp");
    qebtest::MockSink sink("sink", nullptr); // advised in the second registry
    IUnknown *const lampSecond = lamp.AsSecond();
    IUnknown *const light = gdb_host_switch();
    const std::string offset = "+" + std::to_string(2 * sizeof(void *)) + ">";
    const std::string lampTable = "<vtable for qebtest::MockObject" + offset;
    const std::string secondTable = "<vtable for qebtest::MockObject::Second" + offset;
    const char *const switchTable = "<switch_table>";

    IQEB *first = nullptr;
    if (initialize() != S_OK || getQEB(&first) != S_OK)
        return 1;
    // In this order the tree's root is kWordOne, and kWord256 is the left
    // child of kLast: the walk must go down from kLast's parent's right.
    first->RegisterObject(kWordOne, light);
    first->RegisterObject(kZero, &lamp);
    first->RegisterObject(kLast, lampSecond);
    first->RegisterObject(kWord256, light);
    const Entry entries[] = {{&kZero, &lamp, lampTable.c_str()},
                             {&kWordOne, light, switchTable},
                             {&kWord256, light, switchTable},
                             {&kLast, lampSecond, secondTable.c_str()}};
    qeb_gdb_held = Identity(first);
    qeb_gdb_ptr.Attach(first);
    qeb_gdb_holder.registry = first;
    Stop(expected, 1,
         "qeb module " + module + ": live\n" + Registry(first, "held by the module", 2, entries, 4) +
             (kChecked ? "registries let go by Finalize: none\n" : kUntracked),
         Registry(first, "named by qeb_gdb_held", 2, entries, 4));
    first = qeb_gdb_ptr.Detach();
    qeb_gdb_holder.registry = nullptr;

    finalize();
    IQEB *second = nullptr;
    if (initialize() != S_OK || getQEB(&second) != S_OK)
        return 1;
    second->RegisterObject(kZero, &lamp);
    IQEBWatch *watch = nullptr;
    ULONG cookie = 0;
    if (second->QueryInterface(IID_IQEBWatch, reinterpret_cast<void **>(&watch)) != S_OK ||
        watch->Advise(nullptr, &sink, &cookie) != S_OK)
        return 1;
    watch->Release();
    std::string text = "qeb module " + module + ": live\n" + Registry(second, "held by the module", 2, entries, 1) +
                       "  advised: 1 sink\n  sink " + Address(&sink) + " <vtable for qebtest::MockSink" + offset +
                       "\n";
    text += kChecked ? Registry(first, "let go by Finalize", 1, entries, 4) : kUntracked;
    qeb_gdb_held = first;
    Stop(expected, 2, text, Registry(first, "named by qeb_gdb_held", 1, entries, 4));

    const std::string firstName = "registry " + Address(Identity(first)) + " (IQEB " + Address(first) + ")";
    first->Release();
    second->Release();
    finalize();
    // Only the checked build keeps a destroyed registry's storage and knows it.
    Stop(expected, 3,
         kChecked ? "qeb module " + module + ": empty, Finalize let go of 2 registries\n" +
                        "registries let go by Finalize: none\n"
                  : "qeb module " + module + ": empty\n" + kUntracked,
         firstName + ", named by qeb_gdb_held: " +
             (kChecked ? "destroyed\n" : "not a live registry (destroyed and freed, or no registry)\n"));
    qeb_unload(handle);
    return 0;
}
