// SPDX-License-Identifier: MIT
// qeb.hpp's loaders and typed registry calls against the built module: the
// errors for a file that is not there and for a library without the
// module's entry points, and the registry calls typed by interface.
#include "qeb.hpp"

#include "support/mock_object.h"
#include "support/module_loader.h"

#include <gtest/gtest.h>

#include <string>

namespace qebtest {
QEB_INTERFACE_ID(IMockSecond, IID_IMockSecond);
}

namespace {

using qebtest::MakeGuid;
using qebtest::MockObject;

const char *const kModulePath = QEB_MODULE_PATH;
const char *const kPartialPath = QEB_PARTIAL_MODULE_PATH; // no GetQEB
#if defined(_WIN32)
const char *const kMissingPath = "Z:\\nowhere\\qeb_missing.dll";
#else
const char *const kMissingPath = "/nonexistent/libqeb_missing.so";
#endif

bool Mentions(const std::string &text, const std::string &part) { return text.find(part) != std::string::npos; }

// A failed Load says what failed, with the path and the missing name, and
// keeps nothing loaded: the entry points then answer E_FAIL and leave the
// registry pointer empty.
TEST(ModuleLoaderTest, FailedLoadSaysWhyAndKeepsNothing)
{
    const struct {
        const char *what;
        const char *path;
        std::vector<std::string> mentions;
    } cases[] = {
        {"a missing file", kMissingPath, {"cannot load ", kMissingPath}},
        {"a library without GetQEB", kPartialPath, {kPartialPath, "has no entry point GetQEB"}},
        {"no path", nullptr, {"no path given"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        qeb::Module module;
        EXPECT_FALSE(module.Load(c.path));
        EXPECT_FALSE(module.IsLoaded());
        const std::string error = module.Error();
        for (const std::string &part : c.mentions)
            EXPECT_TRUE(Mentions(error, part)) << "\"" << error << "\" lacks \"" << part << "\"";
        EXPECT_EQ(module.Initialize(), E_FAIL);
        EXPECT_EQ(module.Finalize(), E_FAIL);
        qeb::Ptr<IQEB> registry;
        EXPECT_EQ(module.GetQEB(registry), E_FAIL);
        EXPECT_FALSE(registry);
    }
    if (QEB_UNLOAD_UNMAPS) {
        EXPECT_FALSE(qeb_is_loaded(kPartialPath)) << "the library without GetQEB stayed loaded";
    }
    // The platform's own message follows the path (dlerror repeats the path
    // itself; Windows gives its error number).
    qeb::Module module;
    module.Load(kMissingPath);
    const std::string ours = std::string("cannot load ") + kMissingPath + ": ";
    const std::string error = module.Error();
    EXPECT_EQ(error.compare(0, ours.size(), ours), 0) << error;
    EXPECT_GT(error.size(), ours.size()) << "no platform message after \"" << ours << "\"";
}

// A library opened by path finds what it exports and names what it lacks.
TEST(LibraryTest, FindsExportsAndNamesWhatIsMissing)
{
    qeb::Library library;
    ASSERT_TRUE(library.Open(kPartialPath)) << library.Error();
    EXPECT_STREQ(library.Error(), "");
    EXPECT_TRUE(library.Find<PFN_Initialize>("Initialize"));
    EXPECT_FALSE(library.Find<PFN_GetQEB>("GetQEB"));
    EXPECT_TRUE(Mentions(library.Error(), "GetQEB")) << library.Error();
    library.Close();
    EXPECT_FALSE(library.IsOpen());
    if (QEB_UNLOAD_UNMAPS) {
        EXPECT_FALSE(qeb_is_loaded(kPartialPath));
    }
    EXPECT_FALSE(library.Find<PFN_Initialize>("Initialize"));
}

// The registry calls typed by interface, on the real module: registered
// through a second interface, found as each interface the object has,
// E_NOINTERFACE with an empty pointer for one it lacks, E_FAIL for a key not
// registered; the target's old object released each time; every reference
// balanced once the module is finalised and unloaded.
TEST(ModuleLoaderTest, TypedRegistryCallsHoldExactlyTheirReferences)
{
    MockObject object("object"), other("other");
    {
        qeb::Module module;
        ASSERT_TRUE(module.Load(kModulePath)) << module.Error();
        EXPECT_STREQ(module.Error(), "");
        ASSERT_EQ(module.Initialize(), S_OK);
        qeb::Ptr<IQEB> registry;
        ASSERT_EQ(module.GetQEB(registry), S_OK);
        ASSERT_TRUE(registry);

        const GUID key = MakeGuid(1), absent = MakeGuid(2);
        qeb::Ptr<qebtest::IMockSecond> second(object.AsSecond());
        EXPECT_EQ(qeb::RegisterObject(registry.Get(), key, second), S_OK);
        EXPECT_EQ(object.Count(), 3); // the test's, second's, the registry's

        qeb::Ptr<IUnknown> unknown(other.AsUnknown());
        EXPECT_EQ(qeb::QueryObject(registry.Get(), key, unknown), S_OK);
        EXPECT_EQ(unknown.Get(), object.AsUnknown());
        EXPECT_EQ(other.Count(), 1);

        qeb::Ptr<qebtest::IMockSecond> found;
        EXPECT_EQ(qeb::QueryObject(registry.Get(), key, found), S_OK);
        EXPECT_EQ(found.Get(), object.AsSecond());
        EXPECT_EQ(object.Count(), 5);

        qeb::Ptr<IQEB> wrong = registry;
        EXPECT_EQ(qeb::QueryObject(registry.Get(), key, wrong), E_NOINTERFACE);
        EXPECT_FALSE(wrong);
        EXPECT_EQ(object.Count(), 5);

        EXPECT_EQ(qeb::QueryObject(registry.Get(), absent, found), E_FAIL);
        EXPECT_FALSE(found);
        EXPECT_EQ(object.Count(), 4);

        EXPECT_EQ(qeb::QueryObject(static_cast<IQEB *>(nullptr), key, unknown), E_POINTER);
        EXPECT_FALSE(unknown);
        EXPECT_EQ(qeb::RegisterObject(static_cast<IQEB *>(nullptr), key, second), E_POINTER);
        EXPECT_EQ(qeb::UnregisterObject(nullptr, key), E_POINTER);

        EXPECT_EQ(qeb::UnregisterObject(registry.Get(), key), S_OK);
        EXPECT_EQ(qeb::UnregisterObject(registry.Get(), key), S_FALSE);
        EXPECT_EQ(qeb::RegisterObject(registry.Get(), key, &other), S_OK); // left for Finalize
        registry.Reset();
        EXPECT_EQ(module.Finalize(), S_OK);
        EXPECT_EQ(module.GetQEB(registry), E_FAIL);
    }
    if (QEB_UNLOAD_UNMAPS) {
        EXPECT_FALSE(qeb_is_loaded(kModulePath));
    }
    EXPECT_EQ(object.Count(), 1);
    EXPECT_EQ(other.Count(), 1);
    EXPECT_EQ(object.addRefCalls.load(), object.releaseCalls.load());
}

} // namespace
