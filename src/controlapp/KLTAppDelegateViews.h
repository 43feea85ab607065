// What the daemon link asks of the user interface: refreshes, view choices and leaving the app.
// The app delegate holds it weakly; every call comes on the main loop.
#pragma once

#include <functional>

namespace kl {

struct KLTInstallProblem;

class KLTAppDelegateViews {
public:
    virtual ~KLTAppDelegateViews() = default;
    virtual void updateUIState() = 0;
    virtual void chooseAccountDetails() = 0;
    virtual void chooseSignInView() = 0;
    virtual bool mainWindowVisible() const = 0;
    // The daemon asked this app to quit (message 4) or to restart (message 5).
    virtual void terminate() = 0;
    virtual void relaunch() = 0;
    // The daemon could not be installed (the password dialog dismissed included), and none
    // answers: say what failed, why and the way on in place of the sign-in, which cannot work
    // without it; tryAgain checks in and installs again.
    virtual void daemonInstallFailed(const KLTInstallProblem& problem, std::function<void()> tryAgain) = 0;
    // No daemon answers (the one checked in with stopped, or an install that reported success
    // started none): say so and the way on in place of every view of the account, whose actions
    // cannot work without it; checkAgain checks in once more. A daemon that starts is noticed
    // without it.
    virtual void daemonNotAnswering(const KLTInstallProblem& problem, std::function<void()> checkAgain) = 0;
    // A daemon answers after all: the views of the sign-in state return.
    virtual void daemonInstallProblemSolved() = 0;
    // The daemon refused to sign this machine out (another user signed it in): the app stays
    // signed in and says why.
    virtual void signOutRefused() = 0;
};

}  // namespace kl
