// The view shown in place of the sign-in view while the daemon could not be installed and none
// answers: what failed, why, and the way on (the command an administrator runs, copied with a
// button; Try Again; Quit).
#pragma once

#include <functional>

#include "controlapp/KLTInstallProblem.h"
#include "controlapp/ui/KLTViewController.h"

class QLabel;
class QPushButton;

namespace kl {

class KLTDaemonProblemViewController final : public KLTViewController, public KLTViewManagerMinion {
public:
    KLTDaemonProblemViewController();

    void showProblem(const KLTInstallProblem& problem);
    const KLTInstallProblem& problem() const { return problem_; }
    // The buttons' actions.
    std::function<void()> tryAgain, quit;

    void updateUIState() override {}
    QWidget* initialFirstResponder() override;

protected:
    QWidget* loadView() override;

private:
    void fill();

    KLTInstallProblem problem_;
    QLabel *title_ = nullptr, *reason_ = nullptr, *advice_ = nullptr, *command_ = nullptr;
    QPushButton *tryAgainButton_ = nullptr, *copyButton_ = nullptr, *quitButton_ = nullptr;
};

}  // namespace kl
