// SPDX-License-Identifier: MIT
// A fixture for tests of the module as a host sees it: the module is loaded
// by path, its three functions found by name, and it is unloaded again after
// each test, so that every test starts from a fresh module.
#ifndef QEB_TESTS_MODULE_FIXTURE_H
#define QEB_TESTS_MODULE_FIXTURE_H

#include "qeb.h"

#include "support/allocation_control.h"
#include "support/mock_object.h"
#include "support/module_loader.h"

#include <gtest/gtest.h>

#include <string>

namespace qebtest {

static const char *const kModulePath = QEB_MODULE_PATH;

class ModuleTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (QEB_UNLOAD_UNMAPS) {
            ASSERT_FALSE(qeb_is_loaded(kModulePath)) << "an earlier test left the module loaded";
        }
        m_module = qeb_load(kModulePath);
        ASSERT_TRUE(m_module) << "cannot load " << kModulePath;
#if defined(_WIN32)
        // The module's statically linked C++ runtime allocates through its
        // own operator new, which this program's replacement never reaches.
        ASSERT_TRUE(qebtest::RouteModuleAllocations(m_module)) << "no malloc and free among its imports";
#endif
        Initialize = reinterpret_cast<PFN_Initialize>(qeb_symbol(m_module, "Initialize"));
        Finalize = reinterpret_cast<PFN_Finalize>(qeb_symbol(m_module, "Finalize"));
        GetQEB = reinterpret_cast<PFN_GetQEB>(qeb_symbol(m_module, "GetQEB"));
        ASSERT_TRUE(Initialize && Finalize && GetQEB);
    }
    void TearDown() override { Unload(); }

    void Unload()
    {
        if (!m_module)
            return;
        EXPECT_EQ(qeb_unload(m_module), 0);
        m_module = nullptr;
        if (QEB_UNLOAD_UNMAPS) {
            EXPECT_FALSE(qeb_is_loaded(kModulePath)) << "the module stayed loaded after its last unload";
        }
    }

    IQEB *Registry()
    {
        IQEB *registry = nullptr;
        EXPECT_EQ(GetQEB(&registry), S_OK);
        return registry;
    }

    // On Windows the first exception thrown inside the module makes its
    // runtime allocate the thread's exception state (emulated thread-local
    // storage), which stays until the thread ends. Tests that compare live
    // allocations across a failure let that happen first, with one failed
    // Initialize on an uninitialised module. Elsewhere nothing to do.
    void SettleExceptionState()
    {
#if defined(_WIN32)
        qebtest::ScopedAllocationFailure fail(1);
        ASSERT_EQ(Initialize(), E_OUTOFMEMORY);
#endif
    }

    MockObject &Mock(const std::string &name) { return m_mocks.Add(name); }

    PFN_Initialize Initialize = nullptr;
    PFN_Finalize Finalize = nullptr;
    PFN_GetQEB GetQEB = nullptr;
    CallLog log;

private:
    qebtest::MockObjects m_mocks{&log};
    qeb_module m_module = nullptr;
};

// Skip the test, saying why, where the last unload leaves the module mapped
// (musl) or where the module's allocations cannot be made to fail.
#define QEB_SKIP_UNLESS_UNLOAD_UNMAPS()                                                                              \
    do {                                                                                                             \
        if (!QEB_UNLOAD_UNMAPS)                                                                                      \
            GTEST_SKIP() << QEB_UNLOAD_KEEPS_WHY;                                                                    \
    } while (0)
#define QEB_SKIP_UNLESS_MODULE_ALLOCATIONS_REACHABLE()                                                               \
    do {                                                                                                             \
        if (!qebtest::kModuleAllocationsReachable)                                                                   \
            GTEST_SKIP() << qebtest::kModuleAllocationsUnreachable;                                                  \
    } while (0)

} // namespace qebtest

#endif // QEB_TESTS_MODULE_FIXTURE_H
