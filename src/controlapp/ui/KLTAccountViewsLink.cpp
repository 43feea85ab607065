#include "controlapp/ui/KLTAccountViewsLink.h"

#include <QMessageBox>
#include <QProcess>
#include <QStandardPaths>

#include "controlapp/KLTAppDelegate.h"
#include "controlapp/ui/KLTAppDelegateLink.h"
#include "controlapp/ui/KLTInputAccessProblem.h"
#include "controlapp/ui/KLTOutletName.h"
#include "foundation/KLTLogging.h"

namespace kl {

namespace {

// The desktops' own accessibility settings, by the program that shows them.
void openDesktopAccessibilitySettings() {
    const std::pair<const char*, QStringList> programs[] = {
        {"gnome-control-center", {"universal-access"}},
        {"systemsettings", {"kcm_access"}},
    };
    for (const auto& [program, arguments] : programs) {
        const QString path = QStandardPaths::findExecutable(QString::fromLatin1(program));
        if (!path.isEmpty() && QProcess::startDetached(path, arguments)) return;
    }
    KLLog(kKLTLoggingLevelInfo, "No accessibility settings program found");
}

class AppDelegateAccountViewsLink final : public KLTAccountViewsLink {
public:
    explicit AppDelegateAccountViewsLink(std::weak_ptr<KLTAppDelegate> app) : app_(std::move(app)) {}

    void trySignIn(const std::string& email, const std::string& password,
                   std::function<void(uint32_t, std::optional<std::string>)> completion) override {
        auto app = app_.lock();
        // Without a daemon the sign-in would never be answered: it failed for an unknown reason.
        if (!app || !app->link().createDaemonConnection()) return completion(3, std::nullopt);
        app->link().trySignInWithEmail(email, password, std::move(completion));
    }
    void createAccount(const std::string& email, const std::string& password,
                       std::function<void(uint64_t, std::optional<AccountErrors>)> completion) override {
        auto app = app_.lock();
        if (!app || !app->link().createDaemonConnection()) return completion(3, std::nullopt);
        app->link().createAccountWithEmail(email, password, std::move(completion));
    }
    void savedEmailAddress(std::function<void(std::string)> completion) override {
        if (auto app = app_.lock()) app->link().savedEmailAddressWithCompletionBlock(std::move(completion));
    }
    void beginHostNotifications() override {
        if (auto app = app_.lock()) app->link().beginHostNotifications();
    }
    void endHostNotifications() override {
        if (auto app = app_.lock()) app->link().endHostNotifications();
    }
    bool hostListKnown() const override {
        auto app = app_.lock();
        return app && app->link().hostListKnown();
    }
    void signOut() override {
        if (auto app = app_.lock()) app->link().signoutRequest(tellIfNotAnswered("Could not log out", "Log Out"));
    }
    void deleteHostWithID(const std::string& hostID, std::function<void()> completion) override {
        auto app = app_.lock();
        if (!app || !app->link().hasDaemonConnection()) return completion();
        app->link().deleteHostWithID(hostID, [completion](bool, std::optional<Dictionary>) { completion(); });
    }
    void showAccessibilitySettings() override { showAccessbilityInSystemPreferences(); }
    void openURL(const std::string& url) override {
        if (url.empty() || url[0] == '-') return;
        QProcess::startDetached(QStringLiteral("xdg-open"), {QString::fromStdString(url)});
    }

private:
    std::weak_ptr<KLTAppDelegate> app_;
};

}  // namespace

void showAccessbilityInSystemPreferences() {
    const QString title = QObject::tr("Remote Input Unavailable");
    QMessageBox alert(QMessageBox::Information, title, title, QMessageBox::Ok);
    outlet(&alert, "accessibilityAlert");
    alert.setInformativeText(inputAccessAdvice(inputAccessProblem()));
    alert.exec();
    openDesktopAccessibilitySettings();
}

std::shared_ptr<KLTAccountViewsLink> makeAccountViewsLink(std::weak_ptr<KLTAppDelegate> app) {
    return std::make_shared<AppDelegateAccountViewsLink>(std::move(app));
}

}  // namespace kl
