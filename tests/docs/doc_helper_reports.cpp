// SPDX-License-Identifier: MIT
// Prints what the checked mode of qeb.hpp's helpers reports, as
// docs/own-project.md quotes it (test doc_output_qeb_doc_helper_reports):
// each fault made in a child process, whose standard error is printed with
// its addresses and the program's path replaced by the page's neutral ones.
// Linux only (fork).
#include <qeb.hpp>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <regex>
#include <string>

struct QEB_LTO_VISIBILITY_PUBLIC IGreet : public IUnknown {
    virtual HRESULT STDMETHODCALLTYPE Greet(const char *name) = 0;
};
// {5E3A1C20-8B4D-4F6E-9A17-2C3D4E5F6071}
QEB_DEFINE_GUID(IID_IGreet, 0x5E3A1C20, 0x8B4D, 0x4F6E, 0x9A, 0x17, 0x2C, 0x3D, 0x4E, 0x5F, 0x60, 0x71);
QEB_INTERFACE_ID(IGreet, IID_IGreet);

class Greeter final : public qeb::Implements<IGreet> {
public:
    HRESULT STDMETHODCALLTYPE Greet(const char *) noexcept override { return S_OK; }
};

// An object whose destructor releases it once more.
class Echo final : public qeb::Implements<IGreet> {
public:
    HRESULT STDMETHODCALLTYPE Greet(const char *) noexcept override { return S_OK; }
    ~Echo() override { m_self->Release(); }

private:
    IGreet *const m_self = this;
};

namespace {

// Where the compiler cannot see the class: the calls go through the table.
IGreet *volatile stale = nullptr;

// What fault() writes to standard error in a child process.
template <class Fault>
std::string InChild(Fault fault)
{
    int pipes[2];
    if (pipe(pipes) != 0)
        std::exit(2);
    const pid_t child = fork();
    if (child == 0) {
        dup2(pipes[1], 2);
        close(pipes[0]);
        fault();
        std::exit(0);
    }
    close(pipes[1]);
    std::string text;
    char buffer[512];
    for (ssize_t got; (got = read(pipes[0], buffer, sizeof buffer)) > 0;)
        text.append(buffer, static_cast<std::size_t>(got));
    close(pipes[0]);
    int status = 0;
    waitpid(child, &status, 0);
    return text;
}

} // namespace

int main(int, char **argv)
{
    std::string text;
    // A Release too many: the holder that releases last calls into a
    // destroyed object, through its table.
    text += InChild([] {
        stale = qeb::Create<Greeter>().Detach();
        stale->Release(); // one too many: the next holder's reference
        stale->Release();
    });
    // A method called through a stale pointer.
    text += InChild([] {
        stale = qeb::Create<Greeter>().Detach();
        stale->Release();
        stale->Greet("world");
    });
    // A Release below zero, in the destructor.
    text += InChild([] { qeb::Create<Echo>().Reset(); });
    // An object left: the list asked for, and the list at the exit.
    text += InChild([] {
        qeb::Create<Greeter>().Detach();
        qeb::ReportObjectsAlive();
    });

    // The page's neutral address (each fault is a run of its own), and
    // "./host" for this program.
    std::string out = std::regex_replace(text, std::regex("0x[0-9a-f]+"), "0x55d0c3a412c0");
    out = std::regex_replace(out, std::regex("qemu: uncaught target signal[^\n]*\n"), ""); // qemu-user's own
    for (std::size_t at; (at = out.find(argv[0])) != std::string::npos;)
        out.replace(at, std::strlen(argv[0]), "./host");
    std::fputs(out.c_str(), stdout);
    return 0;
}
