// Installing and upgrading the daemon from the app's bundle.
#include "controlapp/KLTDaemonInstaller.h"

#include <filesystem>

#include "controlapp/KLIPCReading.h"
#include "controlapp/KLTEmbeddedInfo.h"
#include "controlapp/KLTRevisionCompare.h"
#include "daemon/PWControlProtocol.h"
#include "daemon/PWDaemonBuildInfo.h"
#include "foundation/KLTLogging.h"
#include "foundation/ipc/IPCEndpoint.h"
#include "platform/Executors.h"
#include "platform/Files.h"
#include "platform/InstalledPaths.h"
#include "platform/Paths.h"
#include "platform/ValuePlist.h"

namespace kl {

namespace {

constexpr auto kCheckInWait = std::chrono::seconds(1);

std::filesystem::path bundleTool(const std::string& bundlePath, const std::string& tool) {
    return std::filesystem::path(bundlePath) / "libexec" / tool;
}

std::string describeDate(const Date& date) {
    time_t seconds = time_t(date.secondsSince1970);
    struct tm local {};
    char text[64] = "";
    if (localtime_r(&seconds, &local)) strftime(text, sizeof text, "%x %R", &local);
    return text;
}

double sinceReferenceDate(const std::optional<Date>& date) {
    return date ? date->secondsSince1970 - kSecondsFrom1970To2001 : 0.0;
}

}  // namespace

KLTDaemonInstaller::KLTDaemonInstaller(Options options) : options_(std::move(options)) {
    if (!options_.link) return;
    checkedInObservation_ = link().checkedIn.connect([this] { daemonAnswered(); });
    lostObservation_ = link().lost.connect([this] { daemonLost(); });
}

KLTDaemonInstaller::~KLTDaemonInstaller() {
    if (checkedInObservation_) link().checkedIn.disconnect(*checkedInObservation_);
    if (lostObservation_) link().lost.disconnect(*lostObservation_);
}

void KLTDaemonInstaller::setupDaemon() {
    link().observeDaemonStarts();
    link().checkInWithDaemon();
    link().resetGenericAuthorization();
    updateVersionsNumbers();
    install();
}

bool KLTDaemonInstaller::getInAppVersion(std::optional<std::string>* version, std::optional<std::string>* revision,
                                     std::optional<Date>* buildDate, const std::string& tool) const {
    auto found = toolVersion(bundleTool(options_.bundlePath, tool));
    if (version) *version = found ? found->version : std::nullopt;
    if (revision) *revision = found ? found->revision : std::nullopt;
    if (buildDate) *buildDate = found ? found->buildDate : std::nullopt;
    return found && found->version && found->buildDate;
}

void KLTDaemonInstaller::updateVersionsNumbers() {
    auto& v = versions_;
    v.appVersion.clear();
    auto text = readFile(std::filesystem::path(options_.bundlePath) / "Info.plist", kKLInfoPlistMaxSize);
    if (auto info = text ? valueFromPlist(*text) : Result<Value>(text.error()); info && info->asDictionary())
        if (const Value* found = info->asDictionary()->find("CFBundleShortVersionString"); found && found->asString())
            v.appVersion = *found->asString();
    std::string daemonDescription;
    if (getInAppVersion(&v.ourDaemonVersion, &v.ourDaemonRevision, &v.ourDaemonBuildDate, kPWDaemonJobLabel))
        daemonDescription = *v.ourDaemonVersion + " " + describeDate(*v.ourDaemonBuildDate);
    v.fullVersionString = v.appVersion + " (Daemon:" + daemonDescription + ")";
}

void KLTDaemonInstaller::install() {
    auto waiting = [this] {
        auto state = link().daemonState();
        return state == ePWDaemonStateTryingCheckin || state == ePWDaemonStateInterrupted;
    };
    if (waiting()) {
        // Lets the check-in reply arrive; a later one is only logged.
        mainLoop().runUntil([&] { return !waiting(); }, kCheckInWait);
        if (waiting()) link().setDaemonState(ePWDaemonStateNotCheckedIn);
    }
    if (daemonInstallNeed()) installOrUpgradeDaemon();
}

bool KLTDaemonInstaller::daemonInstallNeed() {
    const auto& ours = versions_;
    const auto& running = link().facts();
    switch (link().daemonState()) {
    case ePWDaemonStateNotCheckedIn:
        KLLog(kKLTLoggingLevelDebug, "daemonInstallNeed, self.daemonState == ePWDaemonStateNotCheckedIn");
        return true;
    case ePWDaemonStateTryingCheckin:
        KLLog(kKLTLoggingLevelDebug, "daemonInstallNeed, self.daemonState == ePWDaemonStateTryingCheckin");
        break;
    case ePWDaemonStateCheckedIn: {
        KLLog(kKLTLoggingLevelVerbose, "is daemonInstallNeed?, self.daemonState == ePWDaemonStateCheckedIn");
        KLLog(kKLTLoggingLevelVerbose, "------------ Before we compare, here are the versions:-----------");
        KLLog(kKLTLoggingLevelVerbose, "OURS:   DaemonVersion:%s, DaemonRevision:%s, DaemonBuildDate:%f",
              ours.ourDaemonVersion.value_or("(null)").c_str(), ours.ourDaemonRevision.value_or("(null)").c_str(),
              sinceReferenceDate(ours.ourDaemonBuildDate));
        KLLog(kKLTLoggingLevelVerbose, "RUNNING:DaemonVersion:%s, DaemonRevision:%s, DaemonBuildDate:%f",
              running.daemonVersion.value_or("(null)").c_str(), running.daemonRevision.value_or("(null)").c_str(),
              running.daemonBuildTimeInterval);
        KLLog(kKLTLoggingLevelVerbose, "%s", std::string(66, '-').c_str());
        if (running.daemonVersion && ours.ourDaemonVersion && ours.ourDaemonBuildDate) {
            int order = compareRevisions(running.daemonRevision.value_or(""), ours.ourDaemonRevision.value_or(""));
            if (order < 0) {
                KLLog(kKLTLoggingLevelDebug, "daemonInstallNeed, Ours is newer, so we should install it.");
                return true;
            }
            if (order > 0) KLLog(kKLTLoggingLevelDebug, "daemonInstallNeed, All up to date, nothing to install.");
        }
        break;
    }
    case ePWDaemonStateInterrupted:
        KLLog(kKLTLoggingLevelDebug, "daemonInstallNeed, self.daemonState == ePWDaemonStateInterrupted");
        break;
    default:
        KLLog(kKLTLoggingLevelDebug, "daemonInstallNeed, self.daemonState == %d (default handler)", int(link().daemonState()));
        break;
    }
    std::error_code error;
    if (std::filesystem::exists(paths::system(installed::kDaemonProgram), error)) return false;
    KLLog(kKLTLoggingLevelInfo, "daemon not in %s", installed::kProgramDir);
    return true;
}

void KLTDaemonInstaller::installOrUpgradeDaemon() {
    prepareDaemonForUpgrade();
    const KLTRootHelperResult result = options_.bless ? options_.bless(options_.bundlePath)
                                                      : KLTRootHelperResult{KLTRootHelperOutcome::NotStarted, 0, {}};
    switch (result.outcome) {
    case KLTRootHelperOutcome::Done:
        // The new daemon's socket may take a moment to appear; a check-in before it would fail.
        mainLoop().runUntil(
            [] {
                std::error_code error;
                return std::filesystem::exists(ipc::socketPathForService(kPWControlServiceName), error);
            },
            kCheckInWait);
        break;
    default:
        installFailed(result);
        break;
    }
    link().checkInWithDaemon();
}

void KLTDaemonInstaller::installFailed(const KLTRootHelperResult& result) {
    installProblem_ = describeInstallProblem(result, options_.bundlePath, isRootsBundle(options_.bundlePath),
                                             versions_.appVersion);
    KLLog(kKLTLoggingLevelError, "Installing the daemon failed! %s. %s", installProblem_->title.c_str(),
          installProblem_->reason.c_str());
    KLLog(kKLTLoggingLevelError, "%s %s", installProblem_->advice.c_str(), installProblem_->command.c_str());
    withViews([this](auto& v) {
        v.daemonInstallFailed(*installProblem_, [this, alive = std::weak_ptr<bool>(alive_)] {
            if (alive.lock()) tryAgain();
        });
    });
}

void KLTDaemonInstaller::daemonAnswered() {
    if (!installProblem_ && !daemonMissing_) return;
    installProblem_.reset();
    daemonMissing_ = false;
    KLLog(kKLTLoggingLevelInfo, "The daemon answers");
    withViews([](auto& v) { v.daemonInstallProblemSolved(); });
}

void KLTDaemonInstaller::daemonLost() {
    // A failed install's view says more (why, and how to install): it stays.
    if (installProblem_ || daemonMissing_) return;
    daemonMissing_ = true;
    KLLog(kKLTLoggingLevelError, "The daemon does not answer");
    withViews([this](auto& v) {
        v.daemonNotAnswering(describeDaemonNotRunning(), [this, alive = std::weak_ptr<bool>(alive_)] {
            if (alive.lock()) checkAgain();
        });
    });
}

void KLTDaemonInstaller::checkAgain() {
    // A fresh connection: what the last one still has to report must not end this check-in.
    link().cancelDaemonConnection();
    link().checkInWithDaemon();
}

void KLTDaemonInstaller::tryAgain() {
    // The install waits for the check-in in a nested loop, where the button still answers: a
    // second press meanwhile is the same request.
    if (tryingAgain_) return;
    tryingAgain_ = true;
    // A fresh connection: what the last one still has to report (it could not connect) must not
    // cancel this check-in.
    link().cancelDaemonConnection();
    link().checkInWithDaemon();
    install();
    tryingAgain_ = false;
}

void KLTDaemonInstaller::upgrade() {
    if (!link().checkGenericAuthorization()) return;
    link().tellDaemonToTellControlAppsToQuitOrRestart(false);
    if (daemonInstallNeed()) {
        link().setDoingDaemonUpgrade(true);
        installOrUpgradeDaemon();
    }
    withViews([](auto& v) { v.updateUIState(); });
}

bool KLTDaemonInstaller::prepareDaemonForUpgrade() {
    if (!link().hasDaemonConnection() || link().daemonState() != ePWDaemonStateCheckedIn) return true;
    return link().sendAuthorizedCommandToDaemonAndWaitForReply(ePWControlAppToDaemonCommandPrepareForUpgrade);
}

}  // namespace kl
