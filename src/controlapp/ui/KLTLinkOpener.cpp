#include "controlapp/ui/KLTLinkOpener.h"

#include <QObject>
#include <QStringList>
#include <QUrl>

#include "foundation/KLTLogging.h"

namespace kl {

namespace {

// xdg-open's status when it found no program for the target ("no method available").
constexpr int kNoMethodAvailable = 3;

}  // namespace

KLTMissingProgramText KLTMissingProgramTextFor(const std::string& target) {
    const QString text = QString::fromStdString(target);
    const QUrl url(text);
    const QString scheme = text.startsWith('/') ? QString() : url.scheme().toLower();
    auto links = [&](const QString& kind, const QString& program) {
        return KLTMissingProgramText{
            QObject::tr("No program on this computer opens %1 (%2://) links.").arg(kind, scheme),
            QObject::tr("Install %1, then try again.").arg(program)};
    };
    if (scheme == "vnc") return links(QObject::tr("screen-sharing"), QObject::tr("a VNC viewer"));
    if (scheme == "ssh") return links(QObject::tr("SSH"), QObject::tr("an SSH client or a terminal that opens them"));
    if (scheme == "afp" || scheme == "smb")
        return links(QObject::tr("file-sharing"), QObject::tr("a file manager that opens them"));
    if (scheme == "daap") return links(QObject::tr("music-sharing"), QObject::tr("a music player that opens them"));
    if (scheme == "http" || scheme == "https")
        return {QObject::tr("No program on this computer opens web pages."),
                QObject::tr("Install a web browser, then try again.")};
    if (scheme.isEmpty() || scheme == "file")
        return {QObject::tr("No program on this computer opens folders."),
                QObject::tr("Install a file manager, then try again.")};
    return {QObject::tr("No program on this computer opens %1:// links.").arg(scheme),
            QObject::tr("Install a program that opens them, then try again.")};
}

QPointer<QProcess> KLTLinkOpener::open(const std::vector<std::string>& argv,
                                       std::function<void(const std::string&)> noProgram) {
    if (argv.empty()) return nullptr;
    QStringList arguments;
    for (size_t i = 1; i < argv.size(); ++i) arguments << QString::fromStdString(argv[i]);
    const std::string target = argv.size() > 1 ? argv[1] : std::string();
    // Owned by its own end: deleted once the opener is done, which for a program it runs in the
    // foreground may be long after the click.
    auto* process = new QProcess;
    process->setProgram(QString::fromStdString(argv[0]));
    process->setArguments(arguments);
    // The opener's complaints go where the app's own log goes.
    process->setProcessChannelMode(QProcess::ForwardedChannels);
    process->setStandardInputFile(QProcess::nullDevice());
    auto report = [noProgram = std::move(noProgram), target] {
        if (noProgram) noProgram(target);
    };
    QObject::connect(process, &QProcess::finished, process,
                     [process, report, program = argv[0], target](int status, QProcess::ExitStatus how) {
                         process->deleteLater();
                         if (how != QProcess::NormalExit || status == 0) return;
                         KLLog(kKLTLoggingLevelError, "%s \"%s\" ended with status %d", program.c_str(), target.c_str(),
                               status);
                         if (status == kNoMethodAvailable) report();
                     });
    QObject::connect(process, &QProcess::errorOccurred, process,
                     [process, report, program = argv[0]](QProcess::ProcessError error) {
                         if (error != QProcess::FailedToStart) return;
                         KLLog(kKLTLoggingLevelError, "Could not start %s", program.c_str());
                         process->deleteLater();
                         report();
                     });
    process->start();
    return process;
}

}  // namespace kl
