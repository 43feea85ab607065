#include "controlapp/KLTRootHelperResult.h"

#include <sys/wait.h>

#include <vector>

namespace kl {

namespace {

constexpr int kPkexecDismissed = 126;
constexpr int kPkexecRefused = 127;
// What pkexec writes for the two refusals that have a way on of their own.
constexpr std::string_view kNoAgentText = "No authentication agent found";
constexpr std::string_view kNotAuthorizedText = "Not authorized";
// Every line the helper writes starts so.
constexpr std::string_view kHelperPrefix = "portweaver-root-helper: ";
// A reason is one line of a dialog, not a log.
constexpr size_t kMaxReason = 400;

std::vector<std::string_view> lines(std::string_view text) {
    std::vector<std::string_view> found;
    while (!text.empty()) {
        const size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.remove_suffix(1);
        if (!line.empty()) found.push_back(line);
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
    return found;
}

// One line as a person may read it: control characters become blanks, and a long line is cut at
// a character's start.
std::string readable(std::string_view line) {
    std::string text;
    for (unsigned char c : line) text.push_back(c < 0x20 || c == 0x7f ? ' ' : char(c));
    if (text.size() > kMaxReason) {
        size_t cut = kMaxReason;
        while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
        text.resize(cut);
        text += "…";
    }
    return text;
}

// pkexec says why first ("Error executing command as another user: Not authorized", then a line
// about the incident).
std::string pkexecReason(const std::vector<std::string_view>& said) {
    return said.empty() ? std::string() : readable(said.front());
}

// The helper says why last; what the programs it ran wrote comes before its own line.
std::string helperReason(const std::vector<std::string_view>& said) {
    for (auto it = said.rbegin(); it != said.rend(); ++it)
        if (it->substr(0, kHelperPrefix.size()) == kHelperPrefix) return readable(it->substr(kHelperPrefix.size()));
    return said.empty() ? std::string() : readable(said.back());
}

bool mentions(const std::vector<std::string_view>& said, std::string_view words) {
    for (auto line : said)
        if (line.find(words) != std::string_view::npos) return true;
    return false;
}

}  // namespace

KLTRootHelperResult rootHelperResult(int waitStatus, std::string_view errors, bool throughPkexec) {
    using Outcome = KLTRootHelperOutcome;
    const auto said = lines(errors);
    if (waitStatus == -1) return {Outcome::NotStarted, 0, pkexecReason(said)};
    if (WIFSIGNALED(waitStatus)) return {Outcome::HelperFailed, -WTERMSIG(waitStatus), helperReason(said)};
    const int status = WIFEXITED(waitStatus) ? WEXITSTATUS(waitStatus) : 1;
    if (status == 0) return {Outcome::Done, 0, {}};
    if (throughPkexec && status == kPkexecDismissed) return {Outcome::Dismissed, 0, pkexecReason(said)};
    if (throughPkexec && status == kPkexecRefused) {
        // At 127 the helper never ran: every word written is pkexec's.
        if (mentions(said, kNoAgentText)) return {Outcome::NoAgent, 0, pkexecReason(said)};
        if (mentions(said, kNotAuthorizedText)) return {Outcome::NotAuthorized, 0, pkexecReason(said)};
        return {Outcome::PkexecFailed, 0, pkexecReason(said)};
    }
    return {Outcome::HelperFailed, status, helperReason(said)};
}

const char* rootHelperOutcomeName(KLTRootHelperOutcome outcome) {
    switch (outcome) {
    case KLTRootHelperOutcome::Done: return "Done";
    case KLTRootHelperOutcome::Dismissed: return "Dismissed";
    case KLTRootHelperOutcome::NoAgent: return "NoAgent";
    case KLTRootHelperOutcome::NotAuthorized: return "NotAuthorized";
    case KLTRootHelperOutcome::PkexecFailed: return "PkexecFailed";
    case KLTRootHelperOutcome::HelperFailed: return "HelperFailed";
    case KLTRootHelperOutcome::NotStarted: return "NotStarted";
    }
    return "?";
}

}  // namespace kl
