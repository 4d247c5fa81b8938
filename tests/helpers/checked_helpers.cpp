// SPDX-License-Identifier: MIT
// The checked mode of Implements and Create, one fault per run, chosen by
// name:
//
//   qeb_checked_helpers CASE PLUGIN
//
// It prints to standard output the lines the checked mode must write to
// standard error; run_checked.cmake compares the two, and the exit (0, or
// an abort). PLUGIN is checked_plugin.cpp, built in the checked mode too.
#include "helpers/checked_widget.h"
#include "support/module_loader.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#if !defined(_WIN32)
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#if !defined(QEB_HPP_CHECKED)
#error "built with QEB_CHECKED=1"
#endif

namespace {

using qebtest::IGauge;
using qebtest::IWidget;
using qebtest::Widget;

void Expect(const std::string &line)
{
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

std::string Hex(const void *pointer)
{
    char text[32];
    std::snprintf(text, sizeof text, "0x%llx",
                  static_cast<unsigned long long>(reinterpret_cast<std::uintptr_t>(pointer)));
    return text;
}

// A regular expression (CMake's) that matches text as it stands.
std::string Quoted(const std::string &text)
{
    std::string quoted;
    for (const char c : text) {
        if (std::string("\\^$.|?*+()[]{}").find(c) != std::string::npos)
            quoted += '\\';
        quoted += c;
    }
    return quoted;
}

// An object as the reports name it, taken while it is alive: its class, or
// without RTTI its table.
std::string Named(const char *name, const void *identity)
{
#ifdef QEB_HPP_RTTI
    const std::string type = name;
#else
    (void)name;
    const void *table = nullptr;
    std::memcpy(&table, identity, sizeof table);
    const std::string type = "table " + Hex(table);
#endif
    return type + " (" + Hex(identity) + ")";
}

// " of INTERFACE" in a method's report, which needs RTTI.
std::string Of(const char *interfaceName)
{
#ifdef QEB_HPP_RTTI
    return std::string(" of ") + interfaceName;
#else
    (void)interfaceName;
    return "";
#endif
}

// A failed expectation of the program itself: a line that no report has.
void Check(bool ok, const char *what)
{
    if (!ok) {
        std::fprintf(stderr, "check failed: %s\n", what);
        std::fflush(stderr);
    }
}

// The file a loaded address lies in, as the checked mode names it.
std::string FileOf(const void *address)
{
#if defined(_WIN32)
    HMODULE file = nullptr;
    char name[MAX_PATH] = "";
    GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                       static_cast<LPCSTR>(address), &file);
    GetModuleFileNameA(file, name, sizeof name);
    return name;
#else
    Dl_info info{};
    dladdr(address, &info);
    return info.dli_fname;
#endif
}

IUnknown *Unknown(IWidget *widget) { return widget; }

// Ends the program with a failure if it still runs after 20 s: a case with
// threads that wait for each other becomes a quick failure. (Only there:
// under Wine a thread left sleeping can make an abort end in a crash.)
void Deadline(const char *what)
{
    std::thread([what] {
        std::this_thread::sleep_for(std::chrono::seconds(20));
        std::fprintf(stderr, "%s: still running after 20 s\n", what);
        std::fflush(stderr);
        std::_Exit(4);
    }).detach();
}

// The objects the plugin leaves, which outlive its unloading.
IUnknown *g_left[2];

const std::string kDestroyed = ", destroyed by its last Release; aborting";

// An object whose destructor releases the object once more, through the
// pointer it was given at its construction.
class SelfReleasing final : public qeb::Implements<IWidget> {
public:
    HRESULT STDMETHODCALLTYPE Poke() noexcept override { return S_OK; }
    HRESULT STDMETHODCALLTYPE Nudge(int) noexcept override { return S_OK; }
    ~SelfReleasing() override { m_self->Release(); }

private:
    IWidget *const m_self = this;
};

// An object whose destructor takes and gives back a reference, which the
// ordinary mode answers 2 and 1; the answers it saw.
ULONG g_addRefInDestructor = 0;
ULONG g_releaseInDestructor = 0;
class Balanced final : public qeb::Implements<IWidget> {
public:
    HRESULT STDMETHODCALLTYPE Poke() noexcept override { return S_OK; }
    HRESULT STDMETHODCALLTYPE Nudge(int) noexcept override { return S_OK; }
    ~Balanced() override
    {
        g_addRefInDestructor = AddRef();
        g_releaseInDestructor = Release();
    }
};

// A widget destroyed by its one Release, and its two interfaces.
struct Destroyed {
    Destroyed()
    {
        qeb::Ptr<Widget> made = qeb::Create<Widget>();
        widget = made.Get();
        identity = made->Identity();
        gauge = static_cast<IGauge *>(made.Get());
        named = Named("qebtest::Widget", identity);
        self = made.Detach();
        Check(self->Release() == 0, "the last Release answers 0");
    }
    std::string named;
    Widget *self;
    IWidget *widget;
    IGauge *gauge;
    IUnknown *identity;
};

int Run(const std::string &name, const char *pluginPath)
{
    const std::string widgetName = "qebtest::Widget";
    const std::string program = FileOf(reinterpret_cast<const void *>(&Expect));
    if (name == "none") {
        // Ordinary use: no report, and the answers of the ordinary mode.
        qeb::Ptr<Widget> widget = qeb::Create<Widget>();
        Check(widget->AddRef() == 2 && widget->Release() == 1, "AddRef and Release answer the count");
        qeb::Ptr<IGauge> gauge = widget.TryQuery<IGauge>();
        Check(gauge && gauge->Level() == 7, "a query of the second interface");
        gauge.Reset();
        widget.Reset();
        qeb::Create<Balanced>().Reset();
        Check(g_addRefInDestructor == 2 && g_releaseInDestructor == 1, "the destructor's AddRef and Release answer 2, 1");
        Check(qeb::ReportObjectsAlive() == 0, "no object alive");
        qeb_module plugin = qeb_load(pluginPath);
        const auto keep = reinterpret_cast<qebtest::PFN_KeepWidgets>(qeb_symbol(plugin, "KeepWidgets"));
        IUnknown *made[2] = {};
        keep(2, made);
        keep(0, made);
        qeb_unload(plugin);
        return 0;
    }
    if (name == "release-below-zero") {
        IWidget *self = qeb::Create<SelfReleasing>().Detach();
        Expect("qeb: Release took " + Named("(anonymous namespace)::SelfReleasing", Unknown(self)) +
               " below zero references; aborting");
        self->Release();
        return 0;
    }
    if (name == "addref-after-destruction") {
        Destroyed d;
        Expect("qeb: AddRef called on " + d.named + kDestroyed);
        d.widget->AddRef();
        return 0;
    }
    if (name == "release-after-destruction") {
        Destroyed d;
        Expect("qeb: Release called on " + d.named + kDestroyed);
        d.gauge->Release();
        return 0;
    }
    if (name == "query-after-destruction") {
        Destroyed d;
        Expect("qeb: QueryInterface called on " + d.named + kDestroyed);
        void *found = nullptr;
        d.gauge->QueryInterface(IID_IUnknown, &found);
        return 0;
    }
    if (name == "method-after-destruction") {
        Destroyed d;
        Expect("qeb: method 4" + Of("qebtest::IWidget") + " called on " + d.named + kDestroyed);
        d.widget->Nudge(1);
        return 0;
    }
    if (name == "second-interface-method-after-destruction") {
        Destroyed d;
        Expect("qeb: method 3" + Of("qebtest::IGauge") + " called on " + d.named + kDestroyed);
        d.gauge->Level();
        return 0;
    }
    if (name == "class-release-after-destruction") {
        // Named on the class: the call reaches Release itself, not a table.
        Destroyed d;
        Expect("qeb: Release called on " + d.named + kDestroyed);
        d.self->qeb::Implements<IWidget, IGauge>::Release();
        return 0;
    }
    if (name == "class-query-after-destruction") {
        Destroyed d;
        Expect("qeb: QueryInterface called on " + d.named + kDestroyed);
        void *found = nullptr;
        d.self->qeb::Implements<IWidget, IGauge>::QueryInterface(qebtest::IID_IWidget, &found);
        return 0;
    }
    if (name == "unload-leaves-objects") {
        // The plugin's two, one with two references; the program's own
        // widget is on the program's list, reported when the process ends.
        qeb::Ptr<Widget> own = qeb::Create<Widget>();
        qeb_module plugin = qeb_load(pluginPath);
        const auto keep = reinterpret_cast<qebtest::PFN_KeepWidgets>(qeb_symbol(plugin, "KeepWidgets"));
        IUnknown **made = g_left; // reachable, for leak checkers
        keep(2, made);
        made[1]->AddRef();
        Expect("qeb: unload of " + FileOf(reinterpret_cast<const void *>(keep)) + " leaves 2 objects: " +
               Named(widgetName.c_str(), made[1]) + " 2 references, " + Named(widgetName.c_str(), made[0]) +
               " 1 reference");
        qeb_unload(plugin);
        // (On musl the plugin stays, and reports at the exit, first.)
        Check(!QEB_UNLOAD_UNMAPS || !qeb_is_loaded(pluginPath), "the plugin is unloaded");
        Expect("qeb: unload of " + program + " leaves 1 object: " + Named(widgetName.c_str(), own->Identity()) +
               " 1 reference");
        own.Detach();
        return 0;
    }
    if (name == "objects-alive") {
        qeb::Ptr<Widget> first = qeb::Create<Widget>();
        qeb::Ptr<Widget> second = qeb::Create<Widget>();
        qeb::Ptr<Widget> gone = qeb::Create<Widget>();
        gone.Reset();
        qeb::Ptr<IUnknown> more(second);
        Expect("qeb: " + program + " has 2 objects alive: " + Named(widgetName.c_str(), second->Identity()) +
               " 2 references, " + Named(widgetName.c_str(), first->Identity()) + " 1 reference");
        Check(qeb::ReportObjectsAlive() == 2, "two objects alive");
        return 0;
    }
    if (name == "threads") {
        // Objects shared by 8 threads, made and destroyed there, counted
        // and listed meanwhile: no report but the lists asked for, each
        // with the one widget that lives throughout, and the counts right.
        Deadline("threads");
        constexpr int kThreads = 8;
        constexpr int kRounds = 2000;
        constexpr int kReports = 20;
        qeb::Ptr<Widget> lasting = qeb::Create<Widget>();
        std::vector<qeb::Ptr<Widget>> shared;
        for (int i = 0; i < 4; ++i)
            shared.push_back(qeb::Create<Widget>());
        std::atomic<int> ready{0};
        std::atomic<bool> failed{false};
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([&, t] {
                ++ready;
                while (ready.load() < kThreads)
                    std::this_thread::yield();
                for (int round = 0; round < kRounds; ++round) {
                    Widget *widget = shared[(round + t) % shared.size()].Get();
                    widget->AddRef();
                    qeb::Ptr<IGauge> gauge = qeb::Ptr<Widget>(widget).TryQuery<IGauge>();
                    if (!gauge || gauge->Level() != 7)
                        failed = true;
                    widget->Release();
                    // A widget of this thread's, handed to the next one.
                    qeb::Ptr<Widget> made = qeb::Create<Widget>();
                    qeb::Ptr<IWidget> copy(made);
                    made.Reset();
                    if (copy->Poke() != S_OK)
                        failed = true;
                }
                if (t == 0) {
                    for (int i = 0; i < kReports; ++i)
                        qeb::ReportObjectsAlive();
                }
            });
        }
        for (int i = 0; i < kReports; ++i)
            Expect("regex " + Quoted("qeb: " + program + " has ") + "[0-9]+ objects alive: .*" +
                   Quoted(Named(widgetName.c_str(), lasting->Identity()) + " 1 reference"));
        for (std::thread &thread : threads)
            thread.join();
        Check(!failed, "every call answered");
        for (qeb::Ptr<Widget> &widget : shared)
            Check(widget->AddRef() == 2 && widget->Release() == 1, "the counts balance");
        return 0;
    }
#if !defined(_WIN32)
    if (name == "fork-while-listing") {
        // Children of fork while other threads make, destroy and list
        // objects (the lists' lines thrown away): each child makes one of
        // its own, and ends, within the deadline; a failure is a line on
        // standard output, which the reports do not have.
        Deadline("fork-while-listing");
        std::vector<qeb::Ptr<Widget>> alive;
        for (int i = 0; i < 100; ++i)
            alive.push_back(qeb::Create<Widget>());
        std::fflush(stderr);
        FILE *nowhere = std::fopen("/dev/null", "w");
        dup2(fileno(nowhere), 2);
        std::atomic<bool> stop{false};
        std::vector<std::thread> threads;
        for (int t = 0; t < 4; ++t) {
            threads.emplace_back([&, t] {
                while (!stop.load()) {
                    if (t % 2)
                        qeb::ReportObjectsAlive();
                    else
                        qeb::Create<Widget>().Reset();
                }
            });
        }
        bool hung = false;
        for (int i = 0; i < 40 && !hung; ++i) {
            const pid_t child = fork();
            if (child == 0) {
                qeb::Create<Widget>().Reset();
                std::_Exit(0);
            }
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
            int status = 0;
            while (waitpid(child, &status, WNOHANG) == 0) {
                if (std::chrono::steady_clock::now() > deadline) {
                    kill(child, SIGKILL);
                    waitpid(child, &status, 0);
                    Expect("a child of fork hung");
                    hung = true;
                    break;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        }
        stop = true;
        for (std::thread &thread : threads)
            thread.join();
        return 0;
    }
#endif
    std::fprintf(stderr, "no case %s\n", name.c_str());
    return 2;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s CASE PLUGIN\n", argv[0]);
        return 2;
    }
    return Run(argv[1], argv[2]);
}
