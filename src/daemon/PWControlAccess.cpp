#include "daemon/PWControlAccess.h"

#include <cerrno>
#include <charconv>

#include "daemon/PWConstants.h"
#include "foundation/KLTLogging.h"
#include "foundation/PerUserLogThrottle.h"
#include "platform/AdminRule.h"
#include "platform/Files.h"
#include "platform/Paths.h"
#include "platform/Preferences.h"

namespace kl {

namespace {

constexpr const char* kSignedInUserKey = "SignedInUserID";
// logind's seat files are a few lines; anything longer is not one.
constexpr size_t kMaxSeatFileBytes = 64 * 1024;


}  // namespace

std::optional<uid_t> PWSignedInUser::current() {
    Preferences preferences(kPWDaemonPreferencesDomain);
    std::optional<int64_t> uid = preferences.integer(kSignedInUserKey);
    if (!uid || *uid < 0 || *uid >= int64_t(uid_t(-1))) return std::nullopt;
    return uid_t(*uid);
}

void PWSignedInUser::record(uid_t uid) {
    Preferences preferences(kPWDaemonPreferencesDomain);
    preferences.setValue(kSignedInUserKey, Value(int64_t(uid)));
    if (!preferences.synchronize()) KLLog(kKLTLoggingLevelError, "Cannot record the signed-in user %u", unsigned(uid));
}

void PWSignedInUser::forget() {
    Preferences preferences(kPWDaemonPreferencesDomain);
    if (!preferences.value(kSignedInUserKey)) return;
    preferences.removeValue(kSignedInUserKey);
    if (!preferences.synchronize()) KLLog(kKLTLoggingLevelError, "Cannot forget the signed-in user");
}

PerUserLogThrottle& controlRefusalLog() {
    static auto* log = new PerUserLogThrottle;
    return *log;
}

std::filesystem::path seat0StatePath() { return paths::system("/run/systemd/seats/seat0"); }

std::optional<uid_t> seatActiveUser(std::string_view seatFile) {
    constexpr std::string_view key = "ACTIVE_UID=";
    while (!seatFile.empty()) {
        size_t end = seatFile.find('\n');
        std::string_view line = seatFile.substr(0, end);
        seatFile = end == std::string_view::npos ? std::string_view() : seatFile.substr(end + 1);
        if (!line.starts_with(key)) continue;
        std::string_view digits = line.substr(key.size());
        uid_t uid = 0;
        auto [at, error] = std::from_chars(digits.data(), digits.data() + digits.size(), uid);
        if (digits.empty() || error != std::errc() || at != digits.data() + digits.size() || uid == uid_t(-1))
            return std::nullopt;
        return uid;
    }
    return std::nullopt;
}

std::optional<uid_t> servedDesktopUser() {
    if (auto signedIn = PWSignedInUser::current(); signedIn && *signedIn != 0) return signedIn;
    auto seat = readFile(seat0StatePath(), kMaxSeatFileBytes);
    if (!seat) return std::nullopt;
    return seatActiveUser(*seat);
}

bool mayReadAccount(uid_t uid) {
    if (uid == uid_t(-1)) return false;
    return isAdministrator(uid) || PWSignedInUser::current() == uid;
}

bool mayAsk(const PWControlCommandRow& row, uid_t peer) {
    return row.access != PWControlAccess::AccountHolders || mayReadAccount(peer);
}

void refuseControlRequest(const PWControlCommandRow& row, klipc_object_t request, uid_t peer) {
    // Any local user may ask at will: their refusals must not fill the log.
    if (auto heldBack = controlRefusalLog().note(peer)) {
        KLLog(kKLTLoggingLevelError, "Refused %s from uid %ld: not an administrator or the signed-in user%s",
              row.name.empty() ? std::to_string(row.number).c_str() : std::string(row.name).c_str(), long(peer),
              PerUserLogThrottle::heldBackText(*heldBack).c_str());
    }
    // No reply where the row has none, nor where a missing URL goes unanswered.
    if (row.reply == PWReplyKind::None || row.number == ePWControlAppToDaemonCommandRequestURLforService) return;
    klipc_send_reply(request, [&](klipc_object_t reply) {
        switch (row.number) {
            case ePWControlAppToDaemonCommandSignIn:
                klipc_dictionary_set_uint64(reply, "registrarSignInResult", 1);
                klipc_dictionary_set_string(reply, "registrarSignInError", kPWSignInRefusedText);
                break;
            case ePWControlAppToDaemonCommandCreateAccount:
                klipc_dictionary_set_uint64(reply, "registrarSignInResult", 1);
                klipc_dictionary_set_string(reply, "registrarCreateAccountEmailErrors", kPWSignInRefusedText);
                break;
            case ePWControlAppToDaemonCommandDeleteHost:
                klipc_dictionary_set_bool(reply, "succeeded", false);
                klipc_dictionary_set_uint64(reply, "errorCode", uint64_t(EPERM));
                klipc_dictionary_set_string(reply, "errorDescription", "Not permitted");
                klipc_dictionary_set_string(reply, "errorFailureReason", kPWSignInRefusedText);
                break;
            case ePWControlAppToDaemonCommandReportEmailAddress:
                klipc_dictionary_set_string(reply, "email", "");
                break;
            default: break;  // the host list without hosts; tunnels and host updates: the empty reply
        }
    });
}

}  // namespace kl
