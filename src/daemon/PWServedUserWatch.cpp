#include "daemon/PWServedUserWatch.h"

#include "daemon/PWConstants.h"
#include "daemon/PWControlAccess.h"
#include "platform/Preferences.h"

namespace kl {
namespace {

std::vector<std::filesystem::path> servedUserFiles() {
    std::vector<std::filesystem::path> files{seat0StatePath()};
    if (auto preferences = Preferences::fileForDomain(kPWDaemonPreferencesDomain)) files.push_back(*preferences);
    return files;
}

}  // namespace

PWServedUserWatch::PWServedUserWatch() : PWServedUserWatch(servedUserFiles(), servedDesktopUser) {}

PWServedUserWatch::PWServedUserWatch(std::vector<std::filesystem::path> files, Read read)
    : watch_(std::move(files)), read_(std::move(read)) {}

std::optional<uid_t> PWServedUserWatch::current() {
    std::lock_guard lock(mutex_);
    if (watch_.changed()) user_ = read_();
    return user_;
}

}  // namespace kl
