// SPDX-License-Identifier: MIT
// Prints what qeb.hpp's loaders say when they fail, as
// docs/troubleshooting.md quotes it (test doc_output_qeb_doc_messages):
// a module that is not there, an empty path, and a library without the
// entry point asked for (the module itself, argv[1]), whose path is shown
// as the page's neutral one.
#include <qeb.hpp>

#include <cstdio>
#include <string>

int main(int argc, char **argv)
{
    if (argc < 2)
        return 2;
    const std::string neutral = "/opt/app/libqeb.so.1";

    qeb::Module missing;
    if (missing.Load(neutral.c_str()))
        return 1;
    std::printf("%s\n", missing.Error());

    qeb::Module empty;
    if (empty.Load(""))
        return 1;
    std::printf("%s\n", empty.Error());

    qeb::Library module;
    if (!module.Open(argv[1]))
        return 1;
    if (module.Find<void (*)()>("StartPlugin"))
        return 1;
    std::string error = module.Error();
    const std::string path = argv[1];
    if (error.compare(0, path.size(), path) != 0)
        return 1;
    std::printf("%s\n", error.replace(0, path.size(), neutral).c_str());
    return 0;
}
