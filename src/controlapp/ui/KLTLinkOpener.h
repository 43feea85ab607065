// Opens a link or a folder with the desktop's program for it (xdg-open), without waiting for it,
// and tells the caller when this computer has no program that opens it, so the user learns what
// to install instead of seeing nothing happen.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include <QPointer>
#include <QProcess>
#include <QString>

namespace kl {

// What the user is told when nothing opens a target: the sentence and the advice.
struct KLTMissingProgramText {
    QString message, advice;
};
// By the target's kind: screen sharing (vnc://), SSH, file sharing, web pages, folders, ...
KLTMissingProgramText KLTMissingProgramTextFor(const std::string& target);

namespace KLTLinkOpener {

// Runs argv (the opener and its target, argv[1]) on the main thread's event loop; noProgram gets
// the target when the opener says no program opens it (xdg-open's status 3) or cannot start.
// The opener's process, which goes once it has ended and been answered for.
QPointer<QProcess> open(const std::vector<std::string>& argv, std::function<void(const std::string& target)> noProgram);

}  // namespace KLTLinkOpener

}  // namespace kl
