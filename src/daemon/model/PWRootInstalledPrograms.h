// PWRootInstalledPrograms: which running service programs the daemon counts. Whatever a service
// program offers is reached by every remote of the account, so a process counts only when it runs
// as the desktop user the machine serves (when the scan is told who that is: another user's copy
// of the screen service would receive the account's viewers) and the file it runs is the installed
// program: opened through /proc (the file itself, not a name), a regular
// file of root's that group and others cannot write, whose path runs from "/" through folders of
// root's that group and others cannot write (the installed bundle's libexec or the system's
// program folders). Anything else under a service program's name (another user's copy, a program
// started from a folder others can change, a program deleted since it started, a process of
// another user) is skipped, and logged once per process and reason.
//
// Threads: one scan at a time (the services manager's scan lock).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>

namespace kl {

// Empty when the file behind exeLink (a process's /proc/<pid>/exe, or any link to a file) is a
// root-installed program reached at path; otherwise why it is not.
std::string whyNotRootInstalled(const std::filesystem::path& exeLink, const std::string& path);

// The real and effective uids of the "Uid:" line of a /proc/<pid>/status text.
std::optional<std::pair<uid_t, uid_t>> processUids(std::string_view status);

class PWRootInstalledPrograms {
public:
    // The desktop user whose processes count; nothing: no process counts.
    using ServedUser = std::function<std::optional<uid_t>()>;

    // Without servedUser, a process of any user counts (the root-installed rule alone).
    explicit PWRootInstalledPrograms(ServedUser servedUser = {}) : servedUser_(std::move(servedUser)) {}

    // Begins a scan: the served user is asked once for it.
    void scanStarted();
    // Whether the process pid, running path through exeLink (<procRoot>/<pid>/exe), counts; a
    // refusal is logged the first scan it is seen in.
    bool admits(uint64_t pid, const std::filesystem::path& exeLink, const std::string& path);
    // Ends a scan: refusals of processes this scan did not see are forgotten, so what is kept stays
    // bounded by the processes that run.
    void scanEnded();
    // The kernel would not say which program a process runs. Without the capability to trace
    // other users' processes no other user's service can count: that is logged once, with what to
    // change. With it, a few processes may still hide theirs (another user namespace's, say).
    void programHidden();

private:
    // Empty when the process behind exeLink runs as the scan's served user; otherwise why not.
    std::string whyNotServedUser(const std::filesystem::path& exeLink) const;

    using Refusal = std::tuple<uint64_t, std::string, std::string>;  // pid, path, why
    const ServedUser servedUser_;
    std::optional<uid_t> scanUser_;  // the served user of the scan under way
    std::set<Refusal> logged_;  // refusals already logged
    std::set<Refusal> seen_;    // refusals of the scan under way
    bool rightsChecked_ = false;  // in the scan under way
    bool hiddenLogged_ = false;
};

}  // namespace kl
