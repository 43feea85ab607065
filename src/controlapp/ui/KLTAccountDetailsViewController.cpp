#include "controlapp/ui/KLTAccountDetailsViewController.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>

#include <mutex>

#include "controlapp/ui/KLTAccountViewsLink.h"
#include "controlapp/ui/KLTHostListFeed.h"
#include "controlapp/ui/KLTHostListModel.h"
#include "controlapp/ui/KLTImageNamed.h"
#include "controlapp/ui/KLTOutletName.h"
#include "controlapp/ui/KLTSignInViewController.h"
#include "controlapp/ui/KLTSignOutWarningController.h"
#include "controlapp/ui/KLTViewNavigation.h"
#include "daemon/PWConstants.h"
#include "platform/x11/AXAPIEnabled.h"

namespace kl {

namespace {

std::once_flag& hostNotificationsOnce() {
    static std::once_flag once;
    return once;
}

std::optional<std::string> stringWithHostIDObject(const Value* id) {
    if (!id) return std::nullopt;
    if (const std::string* text = id->asString()) return *text;
    if (auto i = id->asInt()) return std::to_string(*i);
    if (auto u = id->asUInt()) return std::to_string(*u);
    return std::nullopt;
}

}  // namespace

KLTAccountDetailsViewController::KLTAccountDetailsViewController(std::shared_ptr<KLTAccountViewsLink> link,
                                                                 std::shared_ptr<KLTHostListFeed> feed,
                                                                 KLTHostActions& actions,
                                                                 KLTViewNavigation& navigation)
    : KLTViewController("KLTAccountDetailsViewController"),
      link_(std::move(link)),
      feed_(std::move(feed)),
      actions_(actions),
      navigation_(navigation) {
    accessibilityEnabled = [] { return AXAPIEnabled(); };
}

KLTAccountDetailsViewController::~KLTAccountDetailsViewController() {
    if (feed_ && hostsObservation_) feed_->snapshotsDidChange.disconnect(*hostsObservation_);
}

QWidget* KLTAccountDetailsViewController::loadView() {
    auto* view = new QWidget;
    auto* layout = new QVBoxLayout(view);
    auto* top = new QHBoxLayout;
    username_ = outlet(new QLabel, "usernameButton");
    username_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    accountDetails_ = outlet(new QPushButton(QObject::tr("Account Details")), "accountDetailsButton");
    top->addWidget(username_, 1);
    top->addWidget(accountDetails_);
    layout->addLayout(top);
    auto* warning = new QHBoxLayout;
    axImage_ = outlet(new QLabel, "axWarningImage");
    axImage_->setAccessibleName(QObject::tr("Warning"));
    axImage_->setPixmap(KLTImageNamed("warning-mini"));
    axText_ = outlet(new QPushButton(QObject::tr("Remote input is unavailable: why?")), "axWarningTextButton");
    warning->addWidget(axImage_);
    warning->addWidget(axText_, 1);
    layout->addLayout(warning);
    outline_ = new KLTAccountOutlineView;
    model_ = new KLTHostListModel(outline_);
    outline_->setHostModel(model_);
    outline_->setActions(&actions_);
    layout->addWidget(outline_, 1);
    spinner_ = outlet(new QProgressBar, "busySpinner");
    spinner_->setRange(0, 1);
    spinner_->setTextVisible(false);
    spinner_->hide();
    layout->addWidget(spinner_);
    auto* bottom = new QHBoxLayout;
    help_ = outlet(new QPushButton(QObject::tr("Help")), "helpButton");
    signOut_ = outlet(new QPushButton(QObject::tr("Log Out")), "signOutButton");
    bottom->addWidget(help_);
    bottom->addStretch(1);
    bottom->addWidget(signOut_);
    layout->addLayout(bottom);
    QObject::connect(accountDetails_, &QPushButton::clicked, view, [this] { takeAccountDetailsButton(); });
    QObject::connect(signOut_, &QPushButton::clicked, view, [this] { takeSignOutButton(); });
    QObject::connect(help_, &QPushButton::clicked, view, [this] { takeHelpButton(); });
    QObject::connect(axText_, &QPushButton::clicked, view, [this] { takeAXWarningTextButton(); });

    updateUsernameButtonWithCurrentAddress();
    // The daemon reports hosts to this process from now on; only leaving the window stops it.
    std::call_once(hostNotificationsOnce(), [this] { link_->beginHostNotifications(); });
    if (feed_) {
        // The feed announces on the main loop.
        hostsObservation_ = feed_->snapshotsDidChange.connect(
            [this](const std::vector<KLTHostSnapshot>& hosts) { model_->setHosts(hosts); });
    }
    reloadHosts();
    showAccessibilityWarning(axImage_, axText_, accessibilityEnabled());
    return view;
}

void KLTAccountDetailsViewController::reloadHosts() {
    if (!model_) return;
    outline_->setHostListKnown(link_->hostListKnown());
    if (!feed_) return;
    feed_->refresh();
    model_->setHosts(feed_->snapshots());
}

QWidget* KLTAccountDetailsViewController::initialFirstResponder() { return hostsOutlineView(); }

void KLTAccountDetailsViewController::updateUIState() {
    // Loading the view does the whole refresh.
    if (!isViewLoaded()) return (void)view();
    updateUsernameButtonWithCurrentAddress();
    reloadHosts();
}

void KLTAccountDetailsViewController::updateUsernameButtonWithCurrentAddress() {
    if (!username_) return (void)view();
    username_->setText({});
    QPointer<QLabel> label(username_);
    link_->savedEmailAddress([label](std::string address) {
        if (label && !address.empty()) label->setText(QString::fromStdString(address));
    });
}

void KLTAccountDetailsViewController::windowDidBecomeKey() {
    view();
    showAccessibilityWarning(axImage_, axText_, accessibilityEnabled());
}

void KLTAccountDetailsViewController::viewControllerWasRemovedFromWindowController(KLTWindowSwitchingViewController*) {
    link_->endHostNotifications();
    if (feed_ && hostsObservation_) feed_->snapshotsDidChange.disconnect(*hostsObservation_);
    hostsObservation_.reset();
}

void KLTAccountDetailsViewController::takeAccountDetailsButton() { navigation_.showAccountViaWeb(); }

void KLTAccountDetailsViewController::takeHelpButton() { link_->openURL(PWConstants::accountDetailsHelpURL()); }

void KLTAccountDetailsViewController::takeAXWarningTextButton() { link_->showAccessibilitySettings(); }

void KLTAccountDetailsViewController::takeSignOutButton() {
    signOutWarning_ = std::make_unique<KLTSignOutWarningController>();
    auto* warning = signOutWarning_.get();
    warning->showWindow([this, warning](bool confirmed) {
        warning->close();
        // The sign-in view follows the daemon's answer: until then this machine is signed in.
        if (confirmed) link_->signOut();
    });
}

void KLTAccountDetailsViewController::removeHostWithHostDictionary(const std::optional<Value>& record) {
    if (!record) return;
    auto hostID = stringWithHostIDObject(record->get("id"));
    if (!hostID) return;
    view();
    spinner_->setRange(0, 0);
    spinner_->show();
    // A second later, without blocking the loop in the meantime.
    QPointer<QWidget> alive(view());
    QTimer::singleShot(1000, view(), [this, alive, id = *hostID] {
        link_->deleteHostWithID(id, [this, alive] {
            if (!alive) return;
            spinner_->setRange(0, 1);
            spinner_->hide();
        });
    });
}

QWidget* KLTSuccessLoginViewController::loadView() {
    auto* view = new QWidget;
    auto* layout = new QVBoxLayout(view);
    auto* text = outlet(new QLabel(QObject::tr("You are logged in. Your computers appear in the host list.")),
                        "explanationOfSuccess");
    text->setWordWrap(true);
    layout->addWidget(text);
    auto* ok = outlet(new QPushButton(QObject::tr("OK")), "okButton");
    layout->addWidget(ok);
    QObject::connect(ok, &QPushButton::clicked, view, [this] { takeOKButton(); });
    return view;
}

void KLTSuccessLoginViewController::takeOKButton() { navigation_.chooseAccountDetails(); }

}  // namespace kl
