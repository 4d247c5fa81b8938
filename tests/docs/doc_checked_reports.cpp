// SPDX-License-Identifier: MIT
// Prints what the checked module reports for the faults QEB_DOC_FAULTS
// names (space-separated), as the pages quote it (tests
// doc_output_qeb_doc_checked_reports for docs/troubleshooting.md,
// doc_output_qeb_doc_sink_reports for docs/debugging.md, in the checked
// build): each fault made by qeb_checked_faults, its standard error printed
// with the addresses, the plugin's path and the program's replaced by the
// page's neutral ones.
#include <cstdio>
#include <regex>
#include <sstream>
#include <string>

namespace {

void Replace(std::string &text, const std::string &from, const std::string &to)
{
    for (std::size_t at; (at = text.find(from)) != std::string::npos;)
        text.replace(at, from.size(), to);
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 2)
        return 2;
    std::istringstream faults(QEB_DOC_FAULTS);
    for (std::string fault; faults >> fault;) {
        // Standard error only: standard output carries the lines it expects.
        const std::string command = "exec " + std::string(QEB_CHECKED_FAULTS_PATH) + " " + fault + " '" + argv[1] +
                                    "' '" + QEB_CHECKED_PLUGIN_PATH + "' 2>&1 >/dev/null";
        FILE *child = popen(command.c_str(), "r");
        if (!child)
            return 2;
        std::string text;
        char buffer[512];
        for (std::size_t got; (got = std::fread(buffer, 1, sizeof buffer, child)) > 0;)
            text.append(buffer, got);
        pclose(child);
        Replace(text, QEB_CHECKED_PLUGIN_PATH, "/opt/app/plugins/greet_plugin.so");
        Replace(text, QEB_CHECKED_FAULTS_PATH, "/opt/app/bin/host");
        std::fputs(std::regex_replace(text, std::regex("0x[0-9a-f]+"), "0x55d0c3a412c0").c_str(), stdout);
    }
    return 0;
}
