#include "platform/ProgramUsage.h"

#include <cstdio>
#include <string_view>

namespace kl {

std::string usageText(const ProgramUsage& usage) {
    std::string text = "usage: " + usage.synopsis + "\n\n" + usage.description + "\n";
    if (!usage.options.empty()) text += "\n" + usage.options + "\n";
    if (!usage.log.empty()) text += "\nLog: " + usage.log + "\n";
    return text;
}

std::optional<int> answerCommandLine(int argc, const char* const* argv, const ProgramUsage& usage,
                                     const std::function<bool(std::string_view)>& accepts) {
    for (int i = 1; i < argc; ++i) {
        std::string_view argument = argv[i];
        if (argument == "--help" || argument == "-h") {
            std::fputs(usageText(usage).c_str(), stdout);
            return 0;
        }
    }
    // Named as the program's other messages name it: without the folder it was started from.
    std::string_view name = argc > 0 && argv[0] ? argv[0] : "";
    name = name.substr(name.find_last_of('/') + 1);
    for (int i = 1; i < argc; ++i) {
        if (accepts && accepts(argv[i])) continue;
        std::fprintf(stderr, "%.*s: unknown argument '%s'\n\n%s", int(name.size()), name.data(), argv[i],
                     usageText(usage).c_str());
        return 2;
    }
    return std::nullopt;
}

}  // namespace kl
