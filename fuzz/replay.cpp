// SPDX-License-Identifier: MIT
// The fuzzer's harness without libFuzzer: every input named (a file, or
// every file of a directory) run once through LLVMFuzzerTestOneInput, in
// name order. Built with the test suite, so that the seeds of fuzz/corpus
// run in each of its builds, ThreadSanitizer's included, where libFuzzer
// cannot go; a disagreement with the model, or a sanitizer's report,
// aborts the program.
#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);

namespace {

std::vector<std::string> Inputs(const std::string &path)
{
    std::vector<std::string> inputs;
    if (DIR *directory = opendir(path.c_str())) {
        while (const dirent *entry = readdir(directory))
            if (entry->d_name[0] != '.')
                inputs.push_back(path + "/" + entry->d_name);
        closedir(directory);
        std::sort(inputs.begin(), inputs.end());
    } else {
        inputs.push_back(path);
    }
    return inputs;
}

} // namespace

int main(int argc, char **argv)
{
    int ran = 0;
    for (int i = 1; i < argc; ++i) {
        for (const std::string &input : Inputs(argv[i])) {
            std::ifstream file(input, std::ios::binary);
            if (!file) {
                std::fprintf(stderr, "cannot read %s\n", input.c_str());
                return 1;
            }
            const std::vector<char> bytes{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
            LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t *>(bytes.data()), bytes.size());
            ++ran;
        }
    }
    std::printf("%d inputs replayed\n", ran);
    return ran > 0 ? 0 : 1;
}
