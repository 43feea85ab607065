// How a run of the root helper ended. Through pkexec, 126 and 127 are pkexec's own statuses
// (126: the user dismissed the authentication dialog; 127: not authorised, no authentication agent,
// or another error, told apart by what pkexec wrote); any other status is the helper's own, whose
// last line on standard error says why it failed.
#pragma once

#include <string>
#include <string_view>

namespace kl {

enum class KLTRootHelperOutcome {
    Done,           // the helper did its job
    Dismissed,      // the user dismissed the authentication dialog
    NoAgent,        // no authentication agent runs, so nobody could be asked
    NotAuthorized,  // polkit refused this user
    PkexecFailed,   // pkexec failed otherwise (no polkit running, the helper missing, ...)
    HelperFailed,   // the helper ran and failed
    NotStarted,     // pkexec (or the helper, run as root) could not be started at all
};

struct KLTRootHelperResult {
    KLTRootHelperOutcome outcome = KLTRootHelperOutcome::Done;
    // HelperFailed: the helper's exit status, or minus the signal that ended it.
    int helperStatus = 0;
    // The line that says why: pkexec's, or the helper's own without its name; one line, bounded,
    // without control characters. Empty when nothing was said.
    std::string reason;

    bool done() const { return outcome == KLTRootHelperOutcome::Done; }
};

// waitStatus: the run's raw wait status (-1 when it could not be started); errors: what it wrote
// on standard error; throughPkexec: whether pkexec ran the helper.
KLTRootHelperResult rootHelperResult(int waitStatus, std::string_view errors, bool throughPkexec);

// The outcome's name, for logs and tests ("NoAgent", ...).
const char* rootHelperOutcomeName(KLTRootHelperOutcome outcome);

}  // namespace kl
