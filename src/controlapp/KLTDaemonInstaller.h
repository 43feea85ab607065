// Installing and upgrading the daemon from the app's bundle: the versions the bundle carries, the
// decision whether the running daemon needs replacing, and the install itself with root rights.
// Every call comes on the main loop.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "controlapp/KLTAppDelegateViews.h"
#include "controlapp/KLTDaemonBlessing.h"
#include "controlapp/KLTDaemonLink.h"
#include "controlapp/KLTInstallProblem.h"
#include "platform/Value.h"

namespace kl {

// The versions of the app and of the daemon that its bundle carries.
struct KLTBundleVersions {
    std::string appVersion;
    std::string fullVersionString;
    std::optional<std::string> ourDaemonVersion;
    std::optional<std::string> ourDaemonRevision;
    std::optional<Date> ourDaemonBuildDate;
};

class KLTDaemonInstaller {
public:
    struct Options {
        std::string bundlePath;
        std::weak_ptr<KLTAppDelegateViews> views;
        // Installs the bundle's daemon with root rights; default: the root helper.
        std::function<KLTRootHelperResult(const std::string& bundlePath)> bless = blessDaemonWithRootHelper;
        std::shared_ptr<KLTDaemonLink> link;
    };
    explicit KLTDaemonInstaller(Options options);
    ~KLTDaemonInstaller();
    KLTDaemonInstaller(const KLTDaemonInstaller&) = delete;
    KLTDaemonInstaller& operator=(const KLTDaemonInstaller&) = delete;

    // Follows the daemon's starts, checks in, reads the bundle's versions and installs the
    // bundle's daemon when the running one (or none) needs it.
    void setupDaemon();
    void updateVersionsNumbers();
    // The versions in the bundle's copy of tool; true when the version and the build date were found.
    bool getInAppVersion(std::optional<std::string>* version, std::optional<std::string>* revision,
                         std::optional<Date>* buildDate, const std::string& tool) const;
    void install();
    // The user's Try Again after a failed install: checks in, and installs again when no daemon
    // answers.
    void tryAgain();
    bool daemonInstallNeed();
    void installOrUpgradeDaemon();
    void upgrade();
    bool prepareDaemonForUpgrade();

    const KLTBundleVersions& versions() const { return versions_; }
    // Why the last install failed, while no daemon has answered since.
    const std::optional<KLTInstallProblem>& installProblem() const { return installProblem_; }
    // No daemon answers though no install failed: the views say it is not running.
    bool daemonMissing() const { return daemonMissing_; }
    // As updateVersionsNumbers would find them.
    void setVersions(KLTBundleVersions versions) { versions_ = std::move(versions); }

private:
    template <class F> void withViews(F f) const {
        if (auto views = options_.views.lock()) f(*views);
    }
    KLTDaemonLink& link() const { return *options_.link; }
    void installFailed(const KLTRootHelperResult& result);
    // A daemon answered: whatever stood in the way of the install is over.
    void daemonAnswered();
    // None answers any longer, or a check-in found none.
    void daemonLost();
    // The not-running view's Try Again: a check-in on a fresh connection, nothing installed.
    void checkAgain();

    Options options_;
    KLTBundleVersions versions_;
    std::optional<KLTInstallProblem> installProblem_;
    bool tryingAgain_ = false;
    bool daemonMissing_ = false;
    std::optional<Signal<>::Id> checkedInObservation_, lostObservation_;
    // Held by what outlives a call into the views (the Try Again button): gone with the installer.
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace kl
