// Who may ask the daemon for what on the control socket. The socket is open to every local user;
// requests about the account, the machine's registration and its tunnels are answered only for
// root, administrators and the user who signed the machine in. That user's uid is recorded with
// the sign-in, kept in the daemon's preferences across restarts and forgotten at sign-out.
//
// The machine serves one desktop user: its screen is what the account's viewers reach. That is the
// user who signed the machine in or, when root did (or nobody is recorded), the user of seat0's
// active session as logind publishes it. The services scan offers service programs of that user
// only, and the daemon hands a viewer only to a screen service of that user.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string_view>

#include "daemon/PWControlProtocol.h"
#include "foundation/PerUserLogThrottle.h"
#include "foundation/ipc/klipc.h"

namespace kl {

// The text a refused sign-in shows.
inline constexpr const char* kPWSignInRefusedText = "An administrator must sign this computer in";

class PWSignedInUser {
public:
    static std::optional<uid_t> current();
    static void record(uid_t uid);
    static void forget();
};

// logind's record of seat0 ("/run/systemd/seats/seat0" under the system root of kl::paths).
std::filesystem::path seat0StatePath();
// The uid of the "ACTIVE_UID=" line of a logind seat file's text; nothing without a well-formed one.
std::optional<uid_t> seatActiveUser(std::string_view seatFile);
// The desktop user this machine serves now (see above); nothing when there is none.
std::optional<uid_t> servedDesktopUser();

// Whether uid may read the account: root, an administrator or the user who signed the machine in.
bool mayReadAccount(uid_t uid);

// Whether the peer uid may make a request of the row's access (Administrators rows are judged by
// their handlers, which also look at the authorization item, so they pass here).
bool mayAsk(const PWControlCommandRow& row, uid_t peer);

// The log of refused control requests, shared by every kind of refusal a local user can bring
// about at will: per user, one line at once, then at most one a minute (PerUserLogThrottle.h).
PerUserLogThrottle& controlRefusalLog();

// Answers a refused request in its row's own shape (a failed sign-in with the refusal's text, a
// failed deletion, no hosts, no e-mail address, an empty reply) or not at all where the row has no
// reply, and logs one line (a user's refusals are logged at most once a minute, with a count).
void refuseControlRequest(const PWControlCommandRow& row, klipc_object_t request, uid_t peer);

}  // namespace kl
