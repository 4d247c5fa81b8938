// SPDX-License-Identifier: MIT
// The module in a child of fork: a thread of the parent that was inside
// Initialize, Finalize or GetQEB at the fork leaves the child nothing held,
// so the child's threads can use the module; and a thread of the parent that was inside
// a registry call at the fork is not taken, in the child, for the owner of
// that registry's lock by a new thread that the C library gives its stack
// and thread pointer. Each child is bounded by a deadline and reports
// through its exit status.
#include "module/module_fixture.h"
#include "support/deadline.h"
#include "support/sanitizers.h"

#include <gtest/gtest.h>

#if !defined(_WIN32)
#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#if defined(QEB_TEST_TSAN)
// A child of a process with threads starts threads of its own here, which
// ThreadSanitizer allows only when told.
extern "C" const char *__tsan_default_options() { return "die_after_fork=0"; }
#endif

namespace {

using qebtest::MakeGuid;
using qebtest::MockObject;
using ModuleForkTest = qebtest::ModuleTest;

// Runs child() in a child process and returns what it returned (0 to
// 255), or -1 if the child did not end within the deadline (it is then
// killed), or 256 if it ended without an answer. The child hands its answer
// through a pipe and then kills itself, so that nothing of the parent's it
// inherited runs at its end, and a leak checker does not count the threads
// it lost at the fork as leaks.
int RunInChild(const std::function<int()> &child, std::chrono::seconds limit = std::chrono::seconds(10))
{
    int answer[2];
    if (pipe(answer) != 0)
        return -2;
    const pid_t pid = fork();
    if (pid == 0) {
        close(answer[0]);
        alarm(static_cast<unsigned>(limit.count()) + 5); // the last resort, should the parent be gone
        const unsigned char result = static_cast<unsigned char>(child());
        if (write(answer[1], &result, 1) != 1)
            _exit(1);
        kill(getpid(), SIGKILL);
    }
    close(answer[1]);
    if (pid < 0) {
        close(answer[0]);
        return -2;
    }
    int status = 0;
    int result = 256;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (waitpid(pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() >= deadline) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            result = -1;
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    unsigned char byte = 0;
    if (result != -1 && read(answer[0], &byte, 1) == 1)
        result = byte;
    close(answer[0]);
    return result;
}

// Runs call() on a new thread and says whether it returned within limit;
// a thread that did not is left behind (the child then ends with _exit).
bool ReturnsOnANewThread(const std::function<void()> &call, std::chrono::milliseconds limit,
                         const void **threadId = nullptr)
{
    auto done = std::make_shared<std::atomic<bool>>(false);
    std::thread thread([call, done, threadId] {
        if (threadId)
            *threadId = reinterpret_cast<const void *>(pthread_self());
        call();
        *done = true;
    });
    const bool returned = qebtest::WaitUntil([&] { return done->load(); }, limit);
    if (returned)
        thread.join();
    else
        thread.detach();
    return returned;
}

// A thread is inside Initialize (held at the registry's allocation for up
// to half a second) when the main thread forks. The fork waits for it; the
// child then calls GetQEB, Finalize, Initialize, GetQEB and Finalize, each
// of which returns. Without the fork handlers the child's lifecycle lock is
// held by a thread that does not exist there, and its Initialize hangs.
TEST_F(ModuleForkTest, ChildOfAForkDuringInitializeCanUseTheModule)
{
    QEB_SKIP_UNLESS_MODULE_ALLOCATIONS_REACHABLE();
    std::atomic<bool> inside{false};
    HRESULT initialized = static_cast<HRESULT>(0x8000FFFF); // not called
    std::thread initializer([&] {
        qebtest::OnNextAllocation([&] {
            inside = true;
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
        });
        initialized = Initialize();
        qebtest::OnNextAllocation(nullptr);
    });
    ASSERT_TRUE(qebtest::WaitUntil([&] { return inside.load(); })) << "Initialize did not start";
    const PFN_Initialize initialize = Initialize;
    const PFN_Finalize finalize = Finalize;
    const PFN_GetQEB getQEB = GetQEB;
    // On the child's one thread, which was not the one inside Initialize:
    // a call that waits for the vanished thread hangs, and the child is
    // ended at the deadline.
    const int status = RunInChild(
        [&] {
            int failures = 0;
            IQEB *registry = nullptr;
            if (getQEB(&registry) != S_OK) // the parent's Initialize finished before the fork
                ++failures;
            else
                registry->Release();
            if (finalize() != S_OK || initialize() != S_OK || getQEB(&registry) != S_OK)
                ++failures;
            else
                registry->Release();
            if (finalize() != S_OK)
                ++failures;
            return failures;
        },
        std::chrono::seconds(5));
    initializer.join();
    EXPECT_EQ(initialized, S_OK);
    EXPECT_EQ(status, 0) << "-1: the child hung (a lock held by a thread of the parent); "
                            "else the number of unexpected results";
    EXPECT_EQ(Finalize(), S_OK);
}

// A thread of the parent is inside QueryObject (held in the stored
// object's QueryInterface) when the main thread forks: in the child that
// registry's lock is held by a thread that does not exist. The child's new
// thread, which glibc gives the vanished thread's stack and thread pointer,
// must not enter that lock as its owner: its QueryObject does not return.
// (Where the new thread gets another thread pointer, or under the portable
// lock, whose owner is a kernel thread id, the same holds without help.)
// The child's module is usable all the same: a new registry works.
TEST_F(ModuleForkTest, ChildsNewThreadIsNotTheOwnerOfALockHeldAtTheFork)
{
#if defined(QEB_TEST_TSAN)
    // ThreadSanitizer itself stops the child there ("dup thread with used
    // id"): it keeps the vanished thread under the id the new one takes.
    GTEST_SKIP() << "ThreadSanitizer cannot run a child thread that takes a vanished thread's id";
#endif
#if defined(QEB_TEST_USER_EMULATOR)
    GTEST_SKIP() << "qemu-user cannot start a thread in a child of fork";
#endif
    MockObject &blocker = Mock("blocker");
    ASSERT_EQ(Initialize(), S_OK);
    IQEB *registry = Registry();
    ASSERT_EQ(registry->RegisterObject(MakeGuid(1), &blocker), S_OK);
    std::atomic<bool> inside{false}, forked{false};
    blocker.onQueryInterface = [&] {
        inside = true;
        qebtest::WaitUntil([&] { return forked.load(); }, std::chrono::seconds(10));
    };
    const void *holderId = nullptr;
    std::thread holder([&] {
        holderId = reinterpret_cast<const void *>(pthread_self());
        IUnknown *found = nullptr;
        if (registry->QueryObject(MakeGuid(1), &found) == S_OK)
            found->Release();
    });
    ASSERT_TRUE(qebtest::WaitUntil([&] { return inside.load(); })) << "QueryObject did not start";
    const PFN_Initialize initialize = Initialize;
    const PFN_Finalize finalize = Finalize;
    const PFN_GetQEB getQEB = GetQEB;
    const int status = RunInChild([&] {
        const void *newId = nullptr;
        IUnknown *found = nullptr;
        const bool entered = ReturnsOnANewThread([&] { registry->QueryObject(MakeGuid(2), &found); },
                                                 std::chrono::milliseconds(300), &newId);
        if (entered)
            return newId == holderId ? 1 : 2; // 2: cannot happen (the lock is held)
        // The module goes on: Finalize lets go of the blocked registry, a new one works.
        bool usable = false;
        const bool returned = ReturnsOnANewThread(
            [&] {
                IQEB *fresh = nullptr;
                usable = finalize() == S_OK && initialize() == S_OK && getQEB(&fresh) == S_OK &&
                         fresh->RegisterObject(MakeGuid(3), fresh) == S_OK &&
                         fresh->UnregisterObject(MakeGuid(3)) == S_OK;
                if (fresh)
                    fresh->Release();
            },
            std::chrono::seconds(3));
        return returned && usable ? 0 : 3;
    });
    forked = true;
    holder.join();
    EXPECT_EQ(status, 0) << "1: the child's new thread bore the id of the thread that held the lock at the fork "
                            "and entered it as its owner; 3: the child's module was not usable; -1: the child hung";
    registry->Release();
    blocker.onQueryInterface = nullptr;
    EXPECT_EQ(Finalize(), S_OK);
}

// Calls in a child of fork, each of which must return: Finalize, then
// Initialize, GetQEB (one registry, S_OK) and Finalize again. 0 when all
// gave what they should, else the number that did not; a call that hangs
// ends the child at the parent's deadline.
int UseTheModuleInChild(PFN_Initialize initialize, PFN_Finalize finalize, PFN_GetQEB getQEB)
{
    int failures = finalize() == S_OK ? 0 : 1;
    IQEB *registry = nullptr;
    if (initialize() != S_OK || getQEB(&registry) != S_OK || !registry)
        ++failures;
    else
        registry->Release();
    return failures + (finalize() == S_OK ? 0 : 1);
}

// The forks that the two tests below make, and the child's limit for each.
constexpr int kForks = 60;
constexpr std::chrono::seconds kChildLimit{5};

// One thread makes and drops registries without pause while the main
// thread forks again and again: each fork falls somewhere in Initialize,
// Finalize or between them, also where a fork's before and after steps
// would see the slot filled and then emptied if the fork did not wait for
// the change. The child finds the module whole and uses it.
TEST_F(ModuleForkTest, ForksWhileAnotherThreadCyclesInitializeAndFinalize)
{
    std::atomic<bool> stop{false};
    std::atomic<long> cycles{0};
    std::atomic<int> wrong{0};
    std::thread cycler([&] {
        const auto deadline = std::chrono::steady_clock::now() + qebtest::kWaitLimit;
        while (!stop.load() && std::chrono::steady_clock::now() < deadline) {
            IQEB *registry = nullptr;
            if (Initialize() != S_OK || GetQEB(&registry) != S_OK)
                ++wrong;
            else
                registry->Release();
            if (Finalize() != S_OK)
                ++wrong;
            ++cycles;
        }
    });
    ASSERT_TRUE(qebtest::WaitUntil([&] { return cycles.load() > 0; })) << "the cycling thread did not start";
    const PFN_Initialize initialize = Initialize;
    const PFN_Finalize finalize = Finalize;
    const PFN_GetQEB getQEB = GetQEB;
    int hung = 0, failed = 0;
    for (int fork = 0; fork < kForks && !hung; ++fork) {
        const long before = cycles.load();
        const int status = RunInChild([&] { return UseTheModuleInChild(initialize, finalize, getQEB); },
                                      kChildLimit);
        hung += status == -1;
        failed += status != 0 && status != -1;
        // Let the cycle move on, so that the next fork falls elsewhere in it.
        qebtest::WaitUntil([&] { return cycles.load() != before; }, std::chrono::seconds(2));
    }
    stop = true;
    cycler.join();
    EXPECT_EQ(hung, 0) << "a child hung: a lock of the module held by a thread of the parent";
    EXPECT_EQ(failed, 0) << "a child got a wrong result or ended without an answer";
    EXPECT_EQ(wrong.load(), 0) << "the parent's cycle got a wrong result";
    EXPECT_EQ(Finalize(), S_OK);
}

// Four threads call GetQEB and Release without pause when the main thread
// forks: in the child, the module lock they were entering or leaving must
// be free, and Finalize, Initialize and GetQEB return. Without the fork
// handlers' hold on the module lock, the child's Finalize waits for a
// thread of the parent that is not there.
TEST_F(ModuleForkTest, ForksWhileFourThreadsAreInsideGetQEB)
{
    ASSERT_EQ(Initialize(), S_OK);
    std::atomic<bool> stop{false};
    std::atomic<int> running{0}, wrong{0};
    std::atomic<long> calls{0};
    std::vector<std::thread> callers;
    for (int t = 0; t < 4; ++t) {
        callers.emplace_back([&] {
            ++running;
            const auto deadline = std::chrono::steady_clock::now() + qebtest::kWaitLimit;
            while (!stop.load() && std::chrono::steady_clock::now() < deadline) {
                IQEB *registry = nullptr;
                if (GetQEB(&registry) != S_OK || !registry) {
                    ++wrong;
                    break;
                }
                registry->Release();
                ++calls;
            }
        });
    }
    ASSERT_TRUE(qebtest::WaitUntil([&] { return running.load() == 4 && calls.load() > 0; }))
        << "the GetQEB threads did not start";
    const PFN_Initialize initialize = Initialize;
    const PFN_Finalize finalize = Finalize;
    const PFN_GetQEB getQEB = GetQEB;
    int hung = 0, failed = 0;
    for (int fork = 0; fork < kForks && !hung; ++fork) {
        const int status = RunInChild([&] { return UseTheModuleInChild(initialize, finalize, getQEB); },
                                      kChildLimit);
        hung += status == -1;
        failed += status != 0 && status != -1;
    }
    stop = true;
    for (std::thread &caller : callers)
        caller.join();
    EXPECT_EQ(hung, 0) << "a child hung in the module lock, held at the fork by a thread of the parent";
    EXPECT_EQ(failed, 0) << "a child got a wrong result or ended without an answer";
    EXPECT_EQ(wrong.load(), 0) << "a GetQEB of the parent failed while the registry was live";
    EXPECT_EQ(Finalize(), S_OK);
}

} // namespace
#endif
