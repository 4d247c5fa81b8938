// SPDX-License-Identifier: MIT
// A host that makes one fault with the checked module, chosen by name:
//
//   qeb_checked_faults FAULT MODULE
//
// It prints to standard output the report lines the checked module must
// write to standard error for that fault; run_checked.cmake compares the two
// and the exit status (0, or an abort for the faults that abort).
#include "qeb.h"
#include "support/debug_text.h"
#include "support/mock_object.h"
#include "support/module_loader.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

namespace {

using qebtest::Address;
using qebtest::Identity;
using qebtest::Key;
using qebtest::ModuleFunction;

void Expect(const std::string &line)
{
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

const GUID kFirst = {0x0C4E0001, 0x0000, 0x0000, {0, 0, 0, 0, 0, 0, 0, 1}};
const GUID kSecond = {0xC4EC0002, 0xABCD, 0xEF01, {0x80, 0x00, 0x12, 0x34, 0x56, 0x78, 0x9A, 0xBC}};

struct Module {
    qeb_module handle;
    PFN_Initialize initialize;
    PFN_Finalize finalize;
    PFN_GetQEB getQEB;
};

// "registry 0x... (IQEB 0x...) held by ..."
std::string Registry(IQEB *registry)
{
    return "registry " + Address(Identity(registry)) + " (IQEB " + Address(registry) + ") held by ";
}

int Run(const std::string &fault, Module &m)
{
    qebtest::MockObject probe("probe");
    IQEB *registry = nullptr;
    m.initialize();
    if (m.getQEB(&registry) != S_OK)
        return 2;

    if (fault == "none") {
        // Everything released in time; the registry destroyed by Finalize
        // releases what is still stored, and a second registry comes and goes.
        registry->RegisterObject(kFirst, &probe);
        registry->RegisterObject(kSecond, &probe);
        IUnknown *found = nullptr;
        registry->QueryObject(kFirst, &found);
        found->Release();
        registry->UnregisterObject(kFirst);
        registry->Release();
        m.finalize();
        m.initialize();
        m.getQEB(&registry);
        registry->Release();
        m.finalize();
        m.finalize();
    } else if (fault == "finalize-held") {
        registry->RegisterObject(kSecond, &probe);
        Expect("qeb: Finalize left " + Registry(registry) + "1 reference, 1 entry: " + Key(kSecond) + " " +
               Address(&probe));
        m.finalize();
        registry->Release();
    } else if (fault == "unload-held") {
        // Kept past the unload: two entries, one reference.
        registry->RegisterObject(kSecond, &probe);
        registry->RegisterObject(kFirst, &probe);
        const std::string entries = "1 reference, 2 entries: " + Key(kFirst) + " " + Address(&probe) + ", " +
                                    Key(kSecond) + " " + Address(&probe);
        Expect("qeb: Finalize left " + Registry(registry) + entries);
        Expect("qeb: unload left " + Registry(registry) + entries);
        m.finalize();
    } else if (fault == "finalize-during-call") {
        // Finalize's report while another thread is inside QueryObject,
        // whose object calls Initialize meanwhile (a component that makes
        // sure the module is up): neither waits for the other for ever.
        registry->RegisterObject(kFirst, &probe);
        std::thread([] {
            std::this_thread::sleep_for(std::chrono::seconds(20));
            std::fprintf(stderr, "finalize-during-call: Finalize and the call still wait for each other\n");
            std::fflush(stderr);
            std::_Exit(4);
        }).detach();
        std::atomic<bool> inside{false};
        probe.onQueryInterface = [&inside, &m] {
            inside = true;
            std::this_thread::sleep_for(std::chrono::milliseconds(200)); // Finalize starts meanwhile
            m.initialize();
        };
        std::thread caller([registry] {
            IUnknown *found = nullptr;
            if (registry->QueryObject(kFirst, &found) == S_OK)
                found->Release();
        });
        while (!inside)
            std::this_thread::yield(); // bounded by the deadline above
        Expect("qeb: Finalize left " + Registry(registry) + "1 reference, 1 entry: " + Key(kFirst) + " " +
               Address(&probe));
        m.finalize();
        caller.join();
        probe.onQueryInterface = nullptr;
        registry->Release();
    } else if (fault == "finalize-in-unregister") {
        // The object's Release, made by UnregisterObject, calls Finalize:
        // the reference the registry holds on itself for that call is not
        // one that Finalize leaves behind.
        registry->RegisterObject(kFirst, &probe);
        bool finalized = false;
        probe.onRelease = [&finalized, &m] {
            if (!finalized) {
                finalized = true;
                m.finalize();
            }
        };
        Expect("qeb: Finalize left " + Registry(registry) + "1 reference, 0 entries");
        registry->UnregisterObject(kFirst);
        probe.onRelease = nullptr;
        registry->Release();
    } else if (fault == "unload-without-finalize") {
        Expect("qeb: unload left " + Registry(registry) + "1 reference, 0 entries");
    } else if (fault == "release-below-zero") {
        // The registry's destruction releases the probe, which releases the
        // registry once more.
        registry->RegisterObject(kFirst, &probe);
        bool overReleased = false;
        probe.onRelease = [&overReleased, registry] {
            if (!overReleased) {
                overReleased = true;
                registry->Release(); // a reference the probe does not own
            }
        };
        Expect("qeb: Release took object " + Address(Identity(registry)) +
               " below zero references (count -1); aborting");
        registry->Release();
        m.finalize();
    } else if (fault == "call-after-destruction" || fault == "identity-call-after-destruction") {
        // One Release too many destroys the registry under the module's feet.
        IUnknown *identity = Identity(registry);
        const std::string where = Address(identity) + " (IQEB " + Address(registry) + ") through ";
        registry->Release();
        registry->Release();
        if (fault == "call-after-destruction") {
            Expect("qeb: RegisterObject called on destroyed registry " + where + Address(registry) + "; aborting");
            registry->RegisterObject(kFirst, &probe);
        } else {
            Expect("qeb: AddRef called on destroyed registry " + where + Address(identity) + "; aborting");
            identity->AddRef();
        }
    } else {
        std::fprintf(stderr, "unknown fault %s\n", fault.c_str());
        return 2;
    }
    qeb_unload(m.handle);
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s FAULT MODULE\n", argv[0]);
        return 2;
    }
    Module m;
    m.handle = qeb_load(argv[2]);
    if (!m.handle) {
        std::fprintf(stderr, "cannot load %s\n", argv[2]);
        return 2;
    }
    m.initialize = ModuleFunction<PFN_Initialize>(m.handle, "Initialize");
    m.finalize = ModuleFunction<PFN_Finalize>(m.handle, "Finalize");
    m.getQEB = ModuleFunction<PFN_GetQEB>(m.handle, "GetQEB");
    return Run(argv[1], m);
}
