#include "controlapp/ui/KLTCreateAccountViewController.h"

#include <QGridLayout>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>

#include "controlapp/ui/KLTAccountViewsLink.h"
#include "controlapp/ui/KLTImageNamed.h"
#include "controlapp/ui/KLTOutletName.h"
#include "controlapp/ui/KLTViewNavigation.h"

namespace kl {

namespace {

QLabel* errorImage(const char* name) {
    auto* image = outlet(new QLabel, name);
    image->setAccessibleName(QObject::tr("Error"));
    image->setPixmap(KLTImageNamed("warning-mini"));
    image->hide();
    return image;
}

// A text as it is; of a list, its first element.
std::optional<std::string> nestedString(const KLTCreateAccountViewController::Errors& errors, const char* key) {
    auto it = errors.find(key);
    if (it == errors.end() || it->second.empty()) return std::nullopt;
    return it->second.front();
}

}  // namespace

KLTCreateAccountViewController::KLTCreateAccountViewController(std::shared_ptr<KLTAccountViewsLink> link,
                                                               KLTViewNavigation& navigation)
    : KLTViewController("KLTCreateAccountViewController"), link_(std::move(link)), navigation_(navigation) {}

QWidget* KLTCreateAccountViewController::loadView() {
    auto* view = new QWidget;
    auto* grid = new QGridLayout(view);
    auto* title = outlet(new QLabel(QObject::tr("Create a Port Weaver Account")), "createAccountLabel");
    QFont titleFont = title->font();
    titleFont.setBold(true);
    title->setFont(titleFont);
    grid->addWidget(title, 0, 0, 1, 3);
    grid->addWidget(outlet(new QLabel(QObject::tr("Email:")), "emailLabel"), 1, 0);
    email_ = outlet(new QLineEdit, "emailField");
    email_->setPlaceholderText(QStringLiteral("name@example.com"));
    email_->setAccessibleName(QObject::tr("Email:"));
    grid->addWidget(email_, 1, 1);
    emailImage_ = errorImage("emailErrorImage");
    grid->addWidget(emailImage_, 1, 2);
    auto* emailExplanation =
        outlet(new QLabel(QObject::tr("This will be your username for Port Weaver.")), "emailExplanationLabel");
    emailExplanation->setWordWrap(true);
    grid->addWidget(emailExplanation, 2, 1);
    grid->addWidget(outlet(new QLabel(QObject::tr("Password:")), "passwordLabel"), 3, 0);
    password_ = outlet(new QLineEdit, "passwordField");
    password_->setEchoMode(QLineEdit::Password);
    password_->setPlaceholderText(QObject::tr("Required"));
    password_->setAccessibleName(QObject::tr("Password:"));
    grid->addWidget(password_, 3, 1);
    passwordImage_ = errorImage("passwordErrorImage");
    grid->addWidget(passwordImage_, 3, 2);
    verify_ = outlet(new QLineEdit, "passwordVerifyField");
    verify_->setEchoMode(QLineEdit::Password);
    verify_->setPlaceholderText(QObject::tr("Verify"));
    verify_->setAccessibleName(QObject::tr("Verify"));
    grid->addWidget(verify_, 4, 1);
    verifyImage_ = errorImage("passwordVerifyErrorImage");
    grid->addWidget(verifyImage_, 4, 2);
    auto* explanation = outlet(new QLabel(QObject::tr("Passwords must be at least 6 characters, cannot be your "
                                                      "username, and cannot be \"password\".")),
                               "passwordExplanationLabel");
    explanation->setWordWrap(true);
    grid->addWidget(explanation, 5, 1);
    errorSubject_ = outlet(new QLabel, "errorSubjectLabel");
    QFont bold = errorSubject_->font();
    bold.setBold(true);
    errorSubject_->setFont(bold);
    errorSubject_->hide();
    grid->addWidget(errorSubject_, 6, 0, Qt::AlignTop);
    error_ = outlet(new QLabel, "errorLabel");
    error_->setWordWrap(true);
    error_->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    error_->hide();
    grid->addWidget(error_, 6, 1, 1, 2);
    waiting_ = outlet(new QProgressBar, "waitingForServerResponse");
    waiting_->setRange(0, 0);
    waiting_->setTextVisible(false);
    waiting_->hide();
    grid->addWidget(waiting_, 7, 0, 1, 3);
    cancel_ = outlet(new QPushButton(QObject::tr("Cancel")), "cancelButton");
    ok_ = outlet(new QPushButton(QObject::tr("Create")), "okButton");
    grid->addWidget(cancel_, 8, 1);
    grid->addWidget(ok_, 8, 2);
    for (QLineEdit* field : {email_, password_, verify_})
        QObject::connect(field, &QLineEdit::textChanged, view, [this] { textFieldDidChange(); });
    QObject::connect(ok_, &QPushButton::clicked, view, [this] { takeOK(); });
    QObject::connect(cancel_, &QPushButton::clicked, view, [this] { takeCancel(); });
    if (!suggestion_.empty()) {
        email_->setText(QString::fromStdString(suggestion_));
        email_->selectAll();
    }
    textFieldDidChange();
    return view;
}

void KLTCreateAccountViewController::setEmailAddressSuggestion(std::string suggestion) {
    suggestion_ = std::move(suggestion);
    if (email_ && !suggestion_.empty()) {
        email_->setText(QString::fromStdString(suggestion_));
        email_->selectAll();
    }
}

void KLTCreateAccountViewController::updateUIState() { emailField()->setFocus(); }

void KLTCreateAccountViewController::textFieldDidChange() {
    ok_->setEnabled(!email_->text().isEmpty() && !password_->text().isEmpty() &&
                    password_->text().size() == verify_->text().size());
    // The mismatch is the user's own to mend: it goes once the two passwords agree.
    if (mismatchShown_ && password_->text() == verify_->text()) clearErrors();
}

QWidget* KLTCreateAccountViewController::initialFirstResponder() { return emailField(); }

bool KLTCreateAccountViewController::cancelOperation() {
    takeCancel();
    return true;
}

void KLTCreateAccountViewController::takeOK() {
    view();
    if (password_->text() != verify_->text()) {
        showError(QObject::tr("Passwords do not match").toStdString());
        markField(verifyImage_, QObject::tr("Verify"), QObject::tr("Passwords do not match"));
        mismatchShown_ = true;
        return;
    }
    waiting_->show();
    QPointer<QWidget> alive(view());
    link_->createAccount(email_->text().toStdString(), password_->text().toStdString(),
                         [this, alive](uint64_t result, std::optional<Errors> errors) {
                             if (!alive) return;
                             waiting_->hide();
                             switch (result) {
                             case 0:
                                 if (handlerBlock) handlerBlock(true);
                                 navigation_.chooseEmailVerificationView();
                                 break;
                             case 1: showErrorFromDictionary(errors); break;
                             case 2: showError(QObject::tr("Unable to connect to network").toStdString()); break;
                             case 3: showError(QObject::tr("Unable to contact server").toStdString()); break;
                             default: break;
                             }
                         });
}

void KLTCreateAccountViewController::takeCancel() {
    // The next visit starts afresh: no typed password or earlier complaint waits there.
    if (email_) {
        password_->clear();
        verify_->clear();
        waiting_->hide();
        clearErrors();
    }
    navigation_.chooseSignInView();
}

void KLTCreateAccountViewController::clearErrors() {
    for (QLabel* image : {emailImage_, passwordImage_, verifyImage_}) markField(image, {}, {});
    errorSubject_->clear();
    errorSubject_->hide();
    error_->clear();
    error_->hide();
    mismatchShown_ = false;
}

void KLTCreateAccountViewController::showError(const std::optional<std::string>& text) {
    if (!text) return;
    view();
    // The earlier errors' marks go with them.
    for (QLabel* image : {emailImage_, passwordImage_, verifyImage_}) markField(image, {}, {});
    mismatchShown_ = false;
    showErrorText(*text, {});
}

void KLTCreateAccountViewController::markField(QLabel* image, const QString& caption, const QString& error) {
    image->setVisible(!error.isEmpty());
    // The server's texts name no field ("is too short ..."): the image and the subject do.
    image->setToolTip(error.isEmpty() ? QString() : caption + " " + error);
}

void KLTCreateAccountViewController::showErrorText(const std::string& text, const QString& subject) {
    errorSubject_->setText(subject);
    errorSubject_->setVisible(!subject.isEmpty());
    error_->setText(QString::fromStdString(text));
    error_->show();
    error_->update();
}

void KLTCreateAccountViewController::showErrorImageForError(int error) {
    if (error == 1) emailErrorImage()->show();
}

void KLTCreateAccountViewController::showErrorFromDictionary(const std::optional<Errors>& errors) {
    if (!errors) return;
    view();
    struct Field {
        const char* key;
        QLabel* image;
        QString caption;
    };
    const Field fields[] = {{"email", emailImage_, QObject::tr("Email:")},
                            {"password", passwordImage_, QObject::tr("Password:")},
                            {"verify", verifyImage_, QObject::tr("Verify")}};
    std::optional<std::string> last;
    QString subject;
    for (const auto& field : fields) {
        auto text = nestedString(*errors, field.key);
        const bool shown = text && !text->empty();
        markField(field.image, field.caption, shown ? QString::fromStdString(*text) : QString());
        if (shown) last = text, subject = field.caption;
    }
    mismatchShown_ = false;
    if (last) showErrorText(*last, subject);
}

QWidget* KLTEmailVerificationViewController::loadView() {
    auto* view = new QWidget;
    auto* layout = new QVBoxLayout(view);
    auto* text = outlet(new QLabel(QObject::tr("Your account was created. We sent you an e-mail: follow its link to "
                                               "verify your address, then log in.")),
                        "verificationLabel");
    text->setWordWrap(true);
    layout->addWidget(text);
    auto* ok = outlet(new QPushButton(QObject::tr("OK")), "okButton");
    layout->addWidget(ok);
    QObject::connect(ok, &QPushButton::clicked, view, [this] { takeOKButton(); });
    return view;
}

void KLTEmailVerificationViewController::takeOKButton() { navigation_.chooseSignInView(); }

}  // namespace kl
