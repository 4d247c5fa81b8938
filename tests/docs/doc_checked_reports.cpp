// SPDX-License-Identifier: MIT
// Prints what the checked module reports for a plugin unloaded while the
// registry still holds its object, as docs/troubleshooting.md quotes it
// (test doc_output_qeb_doc_checked_reports, in the checked build): the
// fault made by qeb_checked_faults, its standard error printed with the
// address and the plugin's path replaced by the page's neutral ones.
#include <cstdio>
#include <regex>
#include <string>

int main(int argc, char **argv)
{
    if (argc < 2)
        return 2;
    // Standard error only: standard output carries the lines it expects.
    const std::string command = "exec " + std::string(QEB_CHECKED_FAULTS_PATH) + " plugin-gone-finalize '" + argv[1] + "' '" +
                                QEB_CHECKED_PLUGIN_PATH + "' 2>&1 >/dev/null";
    FILE *child = popen(command.c_str(), "r");
    if (!child)
        return 2;
    std::string text;
    char buffer[512];
    for (std::size_t got; (got = std::fread(buffer, 1, sizeof buffer, child)) > 0;)
        text.append(buffer, got);
    pclose(child);
    for (std::size_t at; (at = text.find(QEB_CHECKED_PLUGIN_PATH)) != std::string::npos;)
        text.replace(at, std::string(QEB_CHECKED_PLUGIN_PATH).size(), "/opt/app/plugins/greet_plugin.so");
    std::fputs(std::regex_replace(text, std::regex("0x[0-9a-f]+"), "0x55d0c3a412c0").c_str(), stdout);
    return 0;
}
