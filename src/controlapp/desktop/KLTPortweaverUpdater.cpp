#include "controlapp/desktop/KLTPortweaverUpdater.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "controlapp/KLTDaemonBlessing.h"
#include "controlapp/desktop/UpdateDownload.h"
#include "foundation/KLTLogging.h"
#include "platform/Files.h"
#include "platform/FolderTrust.h"
#include "platform/Paths.h"
#include "platform/Preferences.h"
#include "platform/Process.h"
#include "platform/ValuePlist.h"

namespace kl {

namespace fs = std::filesystem;

namespace {

constexpr const char* kFeedURLKey = "KLFeedURL";
constexpr const char* kAutomaticChecksKey = "SUEnableAutomaticChecks";
constexpr uint64_t kMaxFeedLength = 1 << 20;

Error updateError(int code, const std::string& why) { return Error::withDescription("KLUpdaterErrorDomain", code, why); }

void fetchWithQt(const std::string& url, uint64_t maxLength, KLTPortweaverUpdater::FetchCompletion done) {
    const auto deadline = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::duration<double>(updateDownloadDeadline(maxLength)));
    downloadForUpdate({url, maxLength, deadline}, std::move(done));
}

std::optional<std::string> infoString(const fs::path& bundle, const char* key) {
    auto text = readFile(bundle / "Info.plist", 64 * 1024);
    if (!text.ok()) return std::nullopt;
    auto info = valueFromPlist(*text);
    const Dictionary* dictionary = info.ok() ? info->asDictionary() : nullptr;
    const Value* value = dictionary ? dictionary->find(key) : nullptr;
    if (!value || !value->asString()) return std::nullopt;
    return *value->asString();
}

bool bundleIsWritable(const fs::path& bundle) {
    return ::access(bundle.parent_path().c_str(), W_OK) == 0 && ::access(bundle.c_str(), W_OK) == 0;
}

}  // namespace

double updateDownloadDeadline(uint64_t length) {
    return double(kUpdateRequestDeadline.count()) + double(length) / double(kUpdateDownloadSlowestBytesPerSecond);
}

KLTPortweaverUpdater& KLTPortweaverUpdater::sharedUpdater() {
    static auto* updater = [] {
        std::error_code error;
        fs::path program = fs::read_symlink("/proc/self/exe", error);
        return new KLTPortweaverUpdater(program.parent_path().parent_path(), "com.kelvaro.portweaver.controlapp");
    }();
    return *updater;
}

KLTPortweaverUpdater::KLTPortweaverUpdater(fs::path bundle, std::string preferencesDomain)
    : bundle_(std::move(bundle)), preferencesDomain_(std::move(preferencesDomain)), fetcher_(fetchWithQt) {
    helper_ = [bundle = bundle_](const std::vector<std::string>& args) {
        std::vector<std::string> argv;
        if (::geteuid() != 0) argv.push_back("pkexec");
        argv.push_back((bundle / "libexec" / kRootHelperName).string());
        argv.insert(argv.end(), args.begin(), args.end());
        int status = runProgram(argv);
        return WIFEXITED(status) && WEXITSTATUS(status) == 0;
    };
}

bool KLTPortweaverUpdater::automaticallyChecksForUpdates() {
    return Preferences(preferencesDomain_).boolean(kAutomaticChecksKey).value_or(true);
}

void KLTPortweaverUpdater::setAutomaticallyChecksForUpdates(bool checks) {
    Preferences preferences(preferencesDomain_);
    preferences.setValue(kAutomaticChecksKey, Value(checks));
    preferences.synchronize();
}

std::string KLTPortweaverUpdater::feedURL() {
    if (auto value = Preferences(preferencesDomain_).value(kFeedURLKey); value && value->asString())
        return *value->asString();
    return infoString(bundle_, kFeedURLKey).value_or("");
}

void KLTPortweaverUpdater::checkForUpdatesInBackground(Completion done) {
    if (!done) done = [](Result<bool>) {};
    const std::string url = feedURL();
    auto installed = controlAppBundleVersion(bundle_);
    // The errors' words are what the user reads when a check asked for by hand fails.
    if (url.empty()) return done(updateError(2, "this copy of Port Weaver names no update feed"));
    if (!installed) return done(updateError(2, "this copy of Port Weaver does not carry its version"));
    fetcher_(url, kMaxFeedLength, [this, url, installed = *installed, done](Result<Bytes> feed) {
        if (!feed.ok()) {
            KLLog(kKLTLoggingLevelInfo, "Could not fetch the update feed: %s", feed.error().description().c_str());
            return done(updateError(1, "the update feed " + url + " could not be reached: " + feed.error().description()));
        }
        auto items = AppcastUpdater::parseFeed(*feed);
        if (!items.ok()) {
            KLLog(kKLTLoggingLevelInfo, "The update feed is not valid: %s", items.error().description().c_str());
            return done(updateError(6, "the update feed " + url + " is not valid: " + items.error().description()));
        }
        available_ = AppcastUpdater::bestUpdate(*items, installed);
        if (!available_) return done(false);
        if (auto delegate = delegate_.lock()) delegate->updaterDidFindValidUpdate(*available_);
        done(true);
    });
}

void KLTPortweaverUpdater::installUpdate(const AppcastItem& item, Completion done) {
    fetcher_(item.url, item.length, [this, item, done](Result<Bytes> archive) {
        if (!archive.ok()) return done(archive.error());
        if (auto why = AppcastUpdater::verifyArchive(item, *archive, AppcastUpdater::publicKeyOfBundle(bundle_))) {
            KLLog(kKLTLoggingLevelError, "Refusing the update %s: %s", item.version.c_str(), why->c_str());
            return done(updateError(3, *why));
        }
        installVerified(item, *archive, done);
    });
}

void KLTPortweaverUpdater::installVerified(const AppcastItem& item, const Bytes& archive, Completion done) {
    // What gets installed is the verified bytes, never a file read again by its name.
    if (item.kind == AppcastArchiveKind::Tarball) {
        if (!bundleIsWritable(bundle_)) return done(updateError(5, "the bundle is not writable; install the package instead"));
        if (auto delegate = delegate_.lock()) delegate->updaterWillInstallUpdate(item);
        return done(AppcastUpdater::installTarball(archive, bundle_));
    }
    // The root helper takes a package only by its path, and only when nobody but root and the
    // asking administrator could have written or swapped it: it is written into a fresh folder of
    // ours alone, through the descriptors of the runtime folder the folder rule checked.
    auto runtime = paths::ensureRuntimeDir();
    auto folder = runtime ? makeUniqueFolder(*runtime, "portweaver-update-") : Result<TrustedFolder>(runtime.error());
    if (!folder) {
        KLLog(kKLTLoggingLevelError, "Cannot install the update: %s", folder.error().description().c_str());
        return done(folder.error());
    }
    const char* name = "update.deb";
    auto removeFolder = [&] {
        ::unlinkat(folder->fd(), name, 0);
        ::unlinkat(runtime->fd(), folder->path.filename().c_str(), AT_REMOVEDIR);
    };
    auto written = writeFileAtomicallyAt(folder->fd(), name,
                                         std::string_view(reinterpret_cast<const char*>(archive.data()), archive.size()), 0644);
    if (!written.ok()) {
        removeFolder();
        return done(written.error());
    }
    if (auto delegate = delegate_.lock()) delegate->updaterWillInstallUpdate(item);
    // The folder stays 0700: the helper reads it as root.
    const bool installed = helper_({"install-package", (folder->path / name).string()});
    removeFolder();
    done(installed ? Result<bool>(true) : Result<bool>(updateError(4, "dpkg -i failed")));
}

}  // namespace kl
