// SPDX-License-Identifier: MIT
// qeb.hpp's loaders and typed registry calls against the built module: the
// errors for a file that is not there and for a library without the
// module's entry points, and the registry calls typed by interface.
#include "qeb.hpp"

#include "support/mock_object.h"
#include "support/module_loader.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

namespace qebtest {
QEB_INTERFACE_ID(IMockSecond, IID_IMockSecond);
}

namespace {

using qebtest::MakeGuid;
using qebtest::MockObject;

const char *const kModulePath = QEB_MODULE_PATH;
const char *const kPartialPath = QEB_PARTIAL_MODULE_PATH; // no GetQEB
const char *const kExportPluginPaths[] = {QEB_EXPORT_PLUGIN_C_PATH, QEB_EXPORT_PLUGIN_CPP_PATH};
#if defined(_WIN32)
const char *const kMissingPath = "Z:\\nowhere\\qeb_missing.dll";
#else
const char *const kMissingPath = "/nonexistent/libqeb_missing.so";
#endif

bool Mentions(const std::string &text, const std::string &part) { return text.find(part) != std::string::npos; }

int Occurrences(const std::string &text, const std::string &part)
{
    int count = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++count;
    return count;
}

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
        {"an empty path", "", {"cannot load \"\": empty path"}},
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
}

// A folder of the test's own under the system's temporary folder, with a
// name of non-ASCII characters, removed at the end. Paths are UTF-8.
class ScratchFolder {
public:
    ScratchFolder()
    {
        const auto stamp = std::chrono::steady_clock::now().time_since_epoch().count();
        // "qeb-Grüße-日本-" and a number of the run's own
        m_path = std::filesystem::temp_directory_path() /
                 std::filesystem::u8path("qeb-Gr\xC3\xBC\xC3\x9F" "e-\xE6\x97\xA5\xE6\x9C\xAC-" + std::to_string(stamp));
        std::filesystem::create_directories(m_path, m_error);
    }
    ~ScratchFolder()
    {
        std::error_code ignored;
        std::filesystem::remove_all(m_path, ignored);
    }
    bool Made() const { return !m_error; }
    // A path inside it, made of folders of the given names, created.
    std::filesystem::path Folder(const std::vector<std::string> &names)
    {
        std::filesystem::path path = m_path;
        for (const std::string &name : names)
            path /= std::filesystem::u8path(name);
        std::filesystem::create_directories(path, m_error);
        return path;
    }
    std::filesystem::path Path() const { return m_path; }
    const std::error_code &Error() const { return m_error; }

private:
    std::filesystem::path m_path;
    std::error_code m_error;
};

std::string Utf8(const std::filesystem::path &path) { return path.u8string(); }

// Each message names the path once, whole, then the platform's reason: for
// a file that is not there, under a short path and under one of more than
// 511 bytes, and for a library without an entry point, opened from a
// folder with non-ASCII characters in its name (loaded on Windows through
// the wide API), under a long path where the platform allows one.
TEST(LoaderMessagesTest, NameThePathOnceWholeThenTheReason)
{
    ScratchFolder scratch;
    ASSERT_TRUE(scratch.Made()) << scratch.Error().message();
    const std::string longName(120, 'n');
    const std::string missingLong =
        Utf8(scratch.Path() / longName / longName / longName / longName / longName / "qeb_missing.so");
    ASSERT_GT(missingLong.size(), 600u);

    // Where the library is copied: long on Linux; on Windows within the
    // 260 characters its loader takes without a long-path setting.
#if defined(_WIN32)
    const std::filesystem::path folder = scratch.Folder({"plugins-\xC3\xA9t\xC3\xA9"});
    const char *const fileName = "partial module \xE2\x9C\x93.dll";
#else
    const std::filesystem::path folder = scratch.Folder({longName, longName, longName, longName, "plugins-\xC3\xA9t\xC3\xA9"});
    const char *const fileName = "partial module \xE2\x9C\x93.so";
#endif
    ASSERT_TRUE(scratch.Made()) << scratch.Error().message();
    const std::filesystem::path copy = folder / std::filesystem::u8path(fileName);
    std::error_code error;
    std::filesystem::copy_file(std::filesystem::u8path(kPartialPath), copy, error);
    ASSERT_FALSE(error) << error.message();
    const std::string copyPath = Utf8(copy);
#if !defined(_WIN32)
    ASSERT_GT(copyPath.size(), 511u);
#endif

    const struct {
        const char *what;
        std::string path;
        std::string before, after; // the message is before + path + after + the reason
    } cases[] = {
        {"a missing file", kMissingPath, "cannot load ", ": "},
        {"a missing file under a long path", missingLong, "cannot load ", ": "},
        {"a library without GetQEB in a non-ASCII folder", copyPath, "", " has no entry point GetQEB: "},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        qeb::Module module;
        EXPECT_FALSE(module.Load(c.path.c_str()));
        const std::string message = module.Error();
        const std::string start = c.before + c.path + c.after;
        ASSERT_EQ(message.compare(0, start.size(), start), 0) << message;
        const std::string reason = message.substr(start.size());
        EXPECT_FALSE(reason.empty()) << "no platform reason after \"" << start << "\"";
        EXPECT_EQ(Occurrences(message, c.path), 1) << message;
    }
    if (QEB_UNLOAD_UNMAPS) { // musl's dlclose keeps every library
        EXPECT_FALSE(qeb_is_loaded(copyPath.c_str()));
    }

    // The same library through qeb::Library: loaded from there, its exports
    // found by name.
    qeb::Library library;
    ASSERT_TRUE(library.Open(copyPath.c_str())) << library.Error();
    EXPECT_TRUE(library.Find<PFN_Initialize>("Initialize"));
    EXPECT_FALSE(library.Find<PFN_GetQEB>("GetQEB"));
    EXPECT_EQ(std::string(library.Error()).rfind(copyPath + " has no entry point GetQEB: ", 0), 0u) << library.Error();
}

// Loaders returned from a function and kept in a std::vector: the one
// moved from is inert (not loaded, its entry points E_FAIL, its
// destruction unloads nothing), and moving one over a loaded one unloads
// that one's library.
qeb::Module LoadedModule(const char *path)
{
    qeb::Module module;
    EXPECT_TRUE(module.Load(path)) << module.Error();
    return module;
}

void ExpectInert(const qeb::Module &module)
{
    EXPECT_FALSE(module.IsLoaded());
    EXPECT_EQ(module.Initialize(), E_FAIL);
    EXPECT_EQ(module.Finalize(), E_FAIL);
    qeb::Ptr<IQEB> registry;
    EXPECT_EQ(module.GetQEB(registry), E_FAIL);
    EXPECT_FALSE(registry);
}

TEST(ModuleLoaderTest, ModulesMoveAndTheOneMovedFromIsInert)
{
    {
        qeb::Module first = LoadedModule(kModulePath);
        ASSERT_TRUE(first.IsLoaded());
        auto *moved = new qeb::Module(std::move(first));
        ExpectInert(first);
        {
            qeb::Module gone(std::move(first)); // from the inert one: nothing to unload
            ExpectInert(gone);
        }
        ASSERT_TRUE(qeb_is_loaded(kModulePath));
        ASSERT_EQ(moved->Initialize(), S_OK);
        qeb::Ptr<IQEB> registry;
        EXPECT_EQ(moved->GetQEB(registry), S_OK);
        EXPECT_TRUE(registry);
        registry.Reset();
        EXPECT_EQ(moved->Finalize(), S_OK);

        std::vector<qeb::Module> modules;
        for (int i = 0; i < 5; ++i) // grown, and so moved, more than once
            modules.push_back(LoadedModule(kModulePath));
        modules.push_back(std::move(*moved));
        ExpectInert(*moved);
        delete moved;
        for (const qeb::Module &module : modules)
            EXPECT_TRUE(module.IsLoaded());
        EXPECT_TRUE(qeb_is_loaded(kModulePath)) << "the inert loader unloaded the module";

        // Moved over loaded ones: each drops its own reference to the
        // library, the last one unloads it.
        qeb::Module &same = modules[0];
        modules[0] = std::move(same);
        EXPECT_TRUE(modules[0].IsLoaded());
        for (std::size_t i = 1; i < modules.size(); ++i)
            modules[i] = qeb::Module();
        EXPECT_TRUE(qeb_is_loaded(kModulePath));
        modules[0] = std::move(modules[1]);
        ExpectInert(modules[0]);
        if (QEB_UNLOAD_UNMAPS) { // musl's dlclose keeps every library
            EXPECT_FALSE(qeb_is_loaded(kModulePath)) << "moved over, the module stayed loaded";
        }
    }
    if (QEB_UNLOAD_UNMAPS) { // musl's dlclose keeps every library
        EXPECT_FALSE(qeb_is_loaded(kModulePath));
    }
}

TEST(LibraryTest, LibrariesMoveAndTheOneMovedFromHoldsNothing)
{
    qeb::Library partial;
    ASSERT_TRUE(partial.Open(kPartialPath)) << partial.Error();
    qeb::Library module;
    ASSERT_TRUE(module.Open(kModulePath)) << module.Error();

    partial = std::move(module);
    if (QEB_UNLOAD_UNMAPS) { // musl's dlclose keeps every library
        EXPECT_FALSE(qeb_is_loaded(kPartialPath)) << "moved over, the library stayed loaded";
    }
    EXPECT_TRUE(qeb_is_loaded(kModulePath));
    EXPECT_TRUE(partial.IsOpen());
    EXPECT_TRUE(partial.Find<PFN_GetQEB>("GetQEB")) << partial.Error();
    EXPECT_FALSE(module.IsOpen());
    EXPECT_FALSE(module.Find<PFN_GetQEB>("GetQEB"));
    EXPECT_TRUE(Mentions(module.Error(), "no library open")) << module.Error();

    std::vector<qeb::Library> libraries;
    libraries.push_back(std::move(partial));
    libraries.emplace_back();
    EXPECT_TRUE(libraries.back().Open(kPartialPath)) << libraries.back().Error();
    libraries.emplace_back(std::move(libraries.back()));
    EXPECT_FALSE(libraries[1].IsOpen());
    EXPECT_TRUE(libraries[2].IsOpen());
    libraries.erase(libraries.begin() + 1); // moves the last one down
    EXPECT_TRUE(qeb_is_loaded(kPartialPath));
    libraries.clear();
    if (QEB_UNLOAD_UNMAPS) { // musl's dlclose keeps every library
        EXPECT_FALSE(qeb_is_loaded(kPartialPath));
    }
    if (QEB_UNLOAD_UNMAPS) { // musl's dlclose keeps every library
        EXPECT_FALSE(qeb_is_loaded(kModulePath));
    }
}

// The plugins built with hidden visibility and QEB_EXPORT (one in C, one in
// C++): their one export is found and works.
TEST(LibraryTest, PluginEntryExportedWithQebExportWorks)
{
    qeb::Module module;
    ASSERT_TRUE(module.Load(kModulePath)) << module.Error();
    ASSERT_EQ(module.Initialize(), S_OK);
    qeb::Ptr<IQEB> registry;
    ASSERT_EQ(module.GetQEB(registry), S_OK);
    std::vector<qeb::Library> plugins; // loaded until what they registered is gone
    for (const char *path : kExportPluginPaths) {
        SCOPED_TRACE(path);
        plugins.emplace_back();
        qeb::Library &plugin = plugins.back();
        ASSERT_TRUE(plugin.Open(path)) << plugin.Error();
        EXPECT_FALSE(plugin.Find<PFN_Initialize>("ExportPluginHelper")) << "a function not marked QEB_EXPORT is exported";
        using PFN_StartPlugin = HRESULT(QEB_CALL *)(IQEB *);
        auto startPlugin = plugin.Find<PFN_StartPlugin>("StartPlugin");
        ASSERT_TRUE(startPlugin) << plugin.Error();
        EXPECT_EQ(startPlugin(registry.Get()), S_OK);
    }
    registry.Reset();
    EXPECT_EQ(module.Finalize(), S_OK); // releases what the plugins registered
    plugins.clear();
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

// The registry as the Ptr that GetQEB filled, the object as a Ptr, and the
// query in one call: the same results and references as the calls above.
TEST(ModuleLoaderTest, TypedCallsTakeTheRegistryAsItsPtr)
{
    MockObject object("object");
    {
        qeb::Module module;
        ASSERT_TRUE(module.Load(kModulePath)) << module.Error();
        ASSERT_EQ(module.Initialize(), S_OK);
        qeb::Ptr<IQEB> registry;
        ASSERT_EQ(module.GetQEB(registry), S_OK);

        const GUID key = MakeGuid(3), absent = MakeGuid(4);
        qeb::Ptr<qebtest::IMockSecond> second(object.AsSecond());
        EXPECT_EQ(qeb::RegisterObject(registry, key, second), S_OK);
        EXPECT_EQ(qeb::RegisterObject(registry, key, object.AsSecond()), S_FALSE);
        EXPECT_EQ(object.Count(), 3); // the test's, second's, the registry's

        const struct {
            const char *what;
            const GUID &key;
            bool asSecond; // else as IQEB, which the object lacks
            HRESULT expected;
        } cases[] = {
            {"found as IMockSecond", key, true, S_OK},
            {"found, but not an IQEB", key, false, E_NOINTERFACE},
            {"not registered", absent, true, E_FAIL},
        };
        for (const auto &c : cases) {
            SCOPED_TRACE(c.what);
            HRESULT hr = S_FALSE; // anything but the results expected
            bool held = false;
            if (c.asSecond) {
                qeb::Ptr<qebtest::IMockSecond> found = qeb::QueryObject<qebtest::IMockSecond>(registry, c.key, &hr);
                held = found != nullptr;
                if (found) {
                    EXPECT_EQ(found.Get(), object.AsSecond());
                }
                EXPECT_EQ(object.Count(), held ? 4 : 3);
            } else {
                qeb::Ptr<IQEB> found = qeb::QueryObject<IQEB>(registry, c.key, &hr);
                held = found != nullptr;
            }
            EXPECT_EQ(hr, c.expected);
            EXPECT_EQ(held, c.expected == S_OK);
            EXPECT_EQ(object.Count(), 3);
        }
        EXPECT_TRUE(qeb::QueryObject<IUnknown>(registry, key)) << "no result pointer";
        qeb::Ptr<IQEB> none;
        HRESULT hr = S_OK;
        EXPECT_FALSE(qeb::QueryObject<IUnknown>(none, key, &hr));
        EXPECT_EQ(hr, E_POINTER);
        EXPECT_EQ(qeb::RegisterObject(none, key, second), E_POINTER);
        EXPECT_EQ(qeb::UnregisterObject(none, key), E_POINTER);

        EXPECT_EQ(qeb::UnregisterObject(registry, key), S_OK);
        EXPECT_EQ(qeb::UnregisterObject(registry, key), S_FALSE);
        EXPECT_EQ(object.Count(), 2);
        registry.Reset();
        EXPECT_EQ(module.Finalize(), S_OK);
    }
    EXPECT_EQ(object.Count(), 1);
    EXPECT_EQ(object.addRefCalls.load(), object.releaseCalls.load());
}

} // namespace
