// A user interface stand-in that counts what the app delegate asks of it.
#pragma once

#include <functional>
#include <optional>

#include "controlapp/KLTAppDelegateViews.h"
#include "controlapp/KLTInstallProblem.h"

namespace kl::test {

class RecordingViews final : public KLTAppDelegateViews {
public:
    void updateUIState() override { ++updates; }
    void chooseAccountDetails() override { ++accountDetails; }
    void chooseSignInView() override { ++signInViews; }
    bool mainWindowVisible() const override { return false; }
    void terminate() override { ++terminations; }
    void relaunch() override { ++relaunches; }
    void daemonInstallFailed(const KLTInstallProblem& shown, std::function<void()> again) override {
        problem = shown;
        tryAgain = std::move(again);
    }
    void daemonNotAnswering(const KLTInstallProblem& shown, std::function<void()> again) override {
        notAnswering = shown;
        checkAgain = std::move(again);
        ++notAnsweringShown;
    }
    void daemonInstallProblemSolved() override {
        problem.reset();
        notAnswering.reset();
        ++problemsSolved;
    }
    void signOutRefused() override { ++signOutRefusals; }
    int updates = 0, accountDetails = 0, signInViews = 0, terminations = 0, relaunches = 0,
        signOutRefusals = 0, problemsSolved = 0, notAnsweringShown = 0;
    std::optional<KLTInstallProblem> problem;       // the failed install shown, until solved
    std::optional<KLTInstallProblem> notAnswering;  // the missing daemon shown, until one answers
    std::function<void()> tryAgain, checkAgain;
};

}  // namespace kl::test
