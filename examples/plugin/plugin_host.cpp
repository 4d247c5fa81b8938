// SPDX-License-Identifier: MIT
// A host with a plugin: loads the qeb module, follows the greeter's key with
// a tracker before the plugin is even loaded (so that the order does not
// matter), loads and starts the greeter plugin, uses the greeter the tracker
// holds and calls it from several threads, and then stops the plugin,
// finalises and unloads both, plugin first. Every step is printed with its result, from the main
// thread, so that the output is the same on every run.
//
//   qeb_plugin_host [module-path [plugin-path]]
#include "greeter.h"

#include "qeb.hpp"

#include <cstdio>
#include <string>
#include <thread>
#include <vector>

QEB_INTERFACE_ID(IGreeter, IID_IGreeter);

namespace {

int g_failures = 0;

HRESULT Step(const char *what, HRESULT hr, HRESULT wanted)
{
    std::printf("%-46s -> %s (0x%08X)\n", what, qeb::ResultName(hr), static_cast<unsigned>(hr));
    if (hr != wanted)
        ++g_failures;
    return hr;
}

bool Loaded(const char *what, bool loaded, const char *error)
{
    std::printf("%-46s -> %s\n", what, loaded ? "loaded" : error);
    if (!loaded)
        ++g_failures;
    return loaded;
}

void Note(const std::string &text) { std::printf("    %s\n", text.c_str()); }

// What one thread did: its greetings in order, and the calls that failed.
struct Greetings {
    std::vector<std::string> texts;
    int failed = 0;
};

const char *const kNames[] = {"Ada", "Grace", "Alan", "Edsger", "Barbara", "Donald", "Frances", "Niklaus"};
const int kThreads = 4;
const int kRounds = 250; // each thread greets its two names this many times

// Finds the plugin's greeters and uses them; every reference taken here is
// released on return, also when a step fails, while the plugin's code is
// still loaded.
void UseGreeters(IQEB *registry, const qeb::Tracker<IGreeter> &tracked)
{
    qeb::Ptr<IGreeter> greeter = tracked.Current();
    Step("tracked.Current()", greeter ? S_OK : E_FAIL, S_OK);
    if (!greeter)
        return;

    std::vector<Greetings> results(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&greeter, &results, t] {
            qeb::Ptr<IGreeter> mine = greeter; // a reference of the thread's own
            for (int round = 0; round < kRounds; ++round) {
                for (int n = 0; n < 2; ++n) {
                    char buffer[64];
                    if (mine->Greet(kNames[2 * t + n], buffer, sizeof buffer, nullptr) != S_OK)
                        ++results[t].failed;
                    else if (round == 0)
                        results[t].texts.push_back(buffer);
                }
            }
        });
    }
    for (std::thread &thread : threads)
        thread.join();
    std::printf("%d threads, %d greetings each:\n", kThreads, 2 * kRounds);
    for (int t = 0; t < kThreads; ++t) {
        std::string line = "thread " + std::to_string(t + 1) + ":";
        for (const std::string &text : results[t].texts)
            line += " " + text;
        Note(line + (results[t].failed ? " (" + std::to_string(results[t].failed) + " failed)" : ""));
        g_failures += results[t].failed;
    }
    ULONG count = 0;
    Step("greeter->GetGreetingCount(&count)", greeter->GetGreetingCount(&count), S_OK);
    Note("count is " + std::to_string(count));
    if (count != 2 * kThreads * kRounds)
        ++g_failures;

    qeb::Ptr<IGreeter> cGreeter;
    Step("QueryObject(KEY_CGreeter) as IGreeter", qeb::QueryObject(registry, KEY_CGreeter, cGreeter),
         S_OK);
    if (!cGreeter)
        return;
    char buffer[64];
    ULONG length = 0;
    Step("cGreeter->Greet(\"Grace\", buffer, 64, &length)",
         cGreeter->Greet("Grace", buffer, sizeof buffer, &length), S_OK);
    Note("\"" + std::string(buffer) + "\", length " + std::to_string(length));
    char small[8];
    Step("cGreeter->Greet(\"Grace\", small, 8, &length)",
         cGreeter->Greet("Grace", small, sizeof small, &length), S_FALSE);
    Note("\"" + std::string(small) + "\", length " + std::to_string(length));

    qeb::Ptr<IQEB> notARegistry;
    Step("QueryObject(KEY_Greeter) as IQEB", qeb::QueryObject(registry, KEY_Greeter, notARegistry),
         E_NOINTERFACE);
}

} // namespace

int main(int argc, char **argv)
{
    const char *modulePath = argc > 1 ? argv[1] : QEB_MODULE_PATH;
    const char *pluginPath = argc > 2 ? argv[2] : QEB_PLUGIN_PATH;

    qeb::Module module;
    if (!Loaded("module.Load(qeb module)", module.Load(modulePath), module.Error()))
        return 1;
    Step("module.Initialize()", module.Initialize(), S_OK);
    qeb::Ptr<IQEB> registry;
    if (FAILED(Step("module.GetQEB(registry)", module.GetQEB(registry), S_OK)))
        return 1;

    // Told of the greeter whenever it comes or goes, on the thread that
    // registers or unregisters it: here, StartPlugin's and StopPlugin's.
    qeb::Tracker<IGreeter> tracked;
    Step("tracked.Start(registry, KEY_Greeter)", tracked.Start(registry, KEY_Greeter, [](const qeb::Ptr<IGreeter> &now) {
             Note(now ? "the tracker: a greeter came" : "the tracker: the greeter goes");
         }),
         S_OK);

    qeb::Library plugin;
    if (!Loaded("plugin.Open(greeter plugin)", plugin.Open(pluginPath), plugin.Error()))
        return 1;
    auto startPlugin = plugin.Find<PFN_StartPlugin>("StartPlugin");
    auto stopPlugin = plugin.Find<PFN_StopPlugin>("StopPlugin");
    if (!startPlugin || !stopPlugin) {
        std::printf("%s\n", plugin.Error());
        return 1;
    }
    Step("StartPlugin(registry)", startPlugin(registry.Get()), S_OK);

    UseGreeters(registry.Get(), tracked);

    Step("StopPlugin(registry)", stopPlugin(registry.Get()), S_OK);
    HRESULT hr = S_OK;
    const qeb::Ptr<IGreeter> gone = qeb::QueryObject<IGreeter>(registry, KEY_Greeter, &hr);
    Step("QueryObject(KEY_Greeter) after StopPlugin", hr, E_FAIL);
    if (gone != nullptr || tracked.Current() != nullptr)
        ++g_failures;
    tracked.Stop();
    registry.Reset();
    Step("module.Finalize()", module.Finalize(), S_OK);
    // The registry holds nothing of the plugin any more, so its code can go;
    // the module goes last.
    plugin.Close();
    std::printf("%-46s -> unloaded\n", "plugin.Close()");
    module.Unload();
    std::printf("%-46s -> unloaded\n", "module.Unload()");

    std::printf("%s\n", g_failures ? "some step returned an unexpected result" : "every step returned what it should");
    return g_failures ? 1 : 0;
}
