// Every control-app test binary runs a QApplication on the offscreen platform, with a QtMainLoop
// installed as the program's main loop, as the program itself does. Every dialog a test gets the
// app to show must have a title of its own: without one the window manager shows the program's
// file name in its place.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>

#include <QApplication>
#include <QDialog>
#include <QEvent>
#include <QMessageBox>

#include "controlapp/QtMainLoop.h"

namespace {

class UntitledDialogs final : public QObject {
protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::Show) {
            auto* dialog = qobject_cast<QDialog*>(watched);
            if (dialog && dialog->isWindow() && dialog->windowTitle().isEmpty()) {
                auto* box = qobject_cast<QMessageBox*>(dialog);
                ADD_FAILURE() << "a dialog without a title: \"" << dialog->objectName().toStdString() << "\" "
                              << (box ? box->text().toStdString() : std::string());
            }
        }
        return false;
    }
};

class QtEnvironment final : public ::testing::Environment {
public:
    void SetUp() override {
        ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
        // The app's session calls (notifications, the accessibility switch) reach no desktop of
        // the person running the tests; a test that needs a session bus starts its own.
        ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
        static int argc = 1;
        static char name[] = "controlapp-test";
        static char* argv[] = {name, nullptr};
        application_ = new QApplication(argc, argv);
        application_->installEventFilter(&untitledDialogs_);
        ASSERT_TRUE(kl::installMainLoop(std::make_unique<kl::QtMainLoop>()));
    }
    void TearDown() override {
        application_->removeEventFilter(&untitledDialogs_);
        delete application_;
        application_ = nullptr;
    }

private:
    QApplication* application_ = nullptr;
    UntitledDialogs untitledDialogs_;
};

const auto* registered = ::testing::AddGlobalTestEnvironment(new QtEnvironment);

}  // namespace
