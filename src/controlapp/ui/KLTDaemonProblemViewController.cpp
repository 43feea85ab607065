#include "controlapp/ui/KLTDaemonProblemViewController.h"

#include <QApplication>
#include <QClipboard>
#include <QFontDatabase>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QStyle>
#include <QVBoxLayout>

#include "controlapp/ui/KLTOutletName.h"

namespace kl {

namespace {

constexpr int kIconSize = 32;
// The texts wrap at about this many average characters.
constexpr int kLineCharacters = 48;

// Words from other programs are shown as they are, never read as markup.
QLabel* plainLabel(const char* name) {
    auto* label = outlet(new QLabel, name);
    label->setTextFormat(Qt::PlainText);
    label->setWordWrap(true);
    label->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    return label;
}

}  // namespace

KLTDaemonProblemViewController::KLTDaemonProblemViewController() : KLTViewController("KLTDaemonProblemViewController") {}

QWidget* KLTDaemonProblemViewController::loadView() {
    auto* view = new QWidget;
    auto* layout = new QVBoxLayout(view);
    auto* heading = new QHBoxLayout;
    auto* icon = outlet(new QLabel, "problemIcon");
    icon->setAccessibleName(QObject::tr("Warning"));
    icon->setPixmap(view->style()->standardIcon(QStyle::SP_MessageBoxWarning).pixmap(kIconSize, kIconSize));
    title_ = plainLabel("problemTitle");
    QFont bold = title_->font();
    bold.setBold(true);
    title_->setFont(bold);
    heading->addWidget(icon, 0, Qt::AlignTop);
    heading->addWidget(title_, 1);
    layout->addLayout(heading);
    reason_ = plainLabel("problemReason");
    advice_ = plainLabel("problemAdvice");
    command_ = plainLabel("problemCommand");
    command_->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
    // A command reads as one line: the window takes its width rather than break it at a "/".
    command_->setWordWrap(false);
    for (QLabel* label : {reason_, advice_, command_}) layout->addWidget(label);
    auto* buttons = new QHBoxLayout;
    copyButton_ = outlet(new QPushButton(QObject::tr("Copy Command")), "copyCommandButton");
    tryAgainButton_ = outlet(new QPushButton(QObject::tr("Try Again")), "tryAgainButton");
    quitButton_ = outlet(new QPushButton(QObject::tr("Quit")), "quitButton");
    tryAgainButton_->setDefault(true);
    buttons->addWidget(copyButton_);
    buttons->addStretch(1);
    buttons->addWidget(quitButton_);
    buttons->addWidget(tryAgainButton_);
    layout->addLayout(buttons);
    layout->addStretch(1);
    // Wrapped texts take lines of a readable length; the layout keeps the widest line of all.
    for (QLabel* label : {reason_, advice_}) label->setMinimumWidth(label->fontMetrics().averageCharWidth() * kLineCharacters);
    QObject::connect(copyButton_, &QPushButton::clicked, view,
                     [this] { QGuiApplication::clipboard()->setText(QString::fromStdString(problem_.command)); });
    QObject::connect(tryAgainButton_, &QPushButton::clicked, view, [this] {
        if (tryAgain) tryAgain();
    });
    QObject::connect(quitButton_, &QPushButton::clicked, view, [this] {
        if (quit) quit();
    });
    fill();
    return view;
}

void KLTDaemonProblemViewController::showProblem(const KLTInstallProblem& problem) {
    problem_ = problem;
    if (isViewLoaded()) fill();
}

void KLTDaemonProblemViewController::fill() {
    title_->setText(QString::fromStdString(problem_.title));
    reason_->setText(QString::fromStdString(problem_.reason));
    advice_->setText(QString::fromStdString(problem_.advice));
    command_->setText(QString::fromStdString(problem_.command));
    copyButton_->setHidden(problem_.command.empty());
    command_->setHidden(problem_.command.empty());
}

QWidget* KLTDaemonProblemViewController::initialFirstResponder() { return (void)view(), tryAgainButton_; }

}  // namespace kl
