// Which desktop user the machine serves: the one who signed it in, or, when root did (or nobody is
// recorded), seat0's active user as logind publishes it; nobody when neither says. The daemon's
// answer is kept current by a watch on those files.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>

#include "daemon/PWConstants.h"
#include "daemon/PWControlAccess.h"
#include "daemon/PWServedUserWatch.h"
#include "platform/Preferences.h"

namespace kl {
namespace {

TEST(ServedUser, TheActiveUserOfALogindSeatFile) {
    struct Case {
        const char* file;
        std::optional<uid_t> user;
    } cases[] = {
        {"# This is private data. Do not parse.\nIS_SEAT0=1\nACTIVE=2\nACTIVE_UID=1000\nSESSIONS=2 c1\nUIDS=1000 0\n", 1000},
        {"ACTIVE_UID=0\n", 0},
        {"ACTIVE_UID=1001", 1001},  // no final newline
        {"IS_SEAT0=1\nCAN_GRAPHICAL=1\n", std::nullopt},  // nobody at the seat
        {"ACTIVE_UID=\n", std::nullopt},
        {"ACTIVE_UID=10x0\n", std::nullopt},
        {"ACTIVE_UID=-5\n", std::nullopt},
        {"ACTIVE_UID=4294967295\n", std::nullopt},  // (uid_t)-1 is no user
        {"ACTIVE_UID=99999999999\n", std::nullopt},
        {" ACTIVE_UID=1000\n", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(seatActiveUser(c.file), c.user) << c.file;
}

TEST(ServedUser, TheSignedInUserUnlessRootThenTheSeatsActiveUser) {
    const auto seat = seat0StatePath();
    std::filesystem::create_directories(seat.parent_path());
    auto seatSays = [&](const char* text) {
        if (text) std::ofstream(seat) << text;
        else std::filesystem::remove(seat);
    };
    struct Case {
        const char* what;
        std::optional<uid_t> signedIn;
        const char* seatFile;
        std::optional<uid_t> served;
    } cases[] = {
        {"a user signed in", 1000, "ACTIVE_UID=1001\n", 1000},
        {"a user signed in, no seat", 1000, nullptr, 1000},
        {"root signed in", 0, "ACTIVE_UID=1001\n", 1001},
        {"nobody recorded", std::nullopt, "ACTIVE_UID=1001\n", 1001},
        {"root signed in, no seat", 0, nullptr, std::nullopt},
        {"root signed in, nobody at the seat", 0, "IS_SEAT0=1\n", std::nullopt},
    };
    for (const auto& c : cases) {
        if (c.signedIn) PWSignedInUser::record(*c.signedIn);
        else PWSignedInUser::forget();
        seatSays(c.seatFile);
        EXPECT_EQ(servedDesktopUser(), c.served) << c.what;
    }
    PWSignedInUser::forget();
}

// Kept current cheaply: each change, whether by the daemon's own sign-in record or by logind
// rewriting seat0's file (in place or by a rename), a removal, or a seat folder that appears only
// later, is seen by the next question at once; without a change the files are not read again.
TEST(ServedUser, TheWatchFollowsEveryChangeAtOnceAndReadsOnlyAfterOne) {
    const auto seat = seat0StatePath();
    std::filesystem::remove_all(seat.parent_path());  // logind has not made its folder yet
    PWSignedInUser::forget();
    std::atomic<int> reads{0};
    PWServedUserWatch watch({seat, *Preferences::fileForDomain(kPWDaemonPreferencesDomain)}, [&] {
        ++reads;
        return servedDesktopUser();
    });
    auto seatSays = [&](const std::string& text, bool byRename) {
        std::filesystem::create_directories(seat.parent_path());
        const auto target = byRename ? seat.string() + ".tmp" : seat.string();
        std::ofstream(target) << text;
        if (byRename) std::filesystem::rename(target, seat);
    };
    struct Step {
        const char* what;
        std::function<void()> change;
        std::optional<uid_t> served;
    };
    const Step steps[] = {
        {"nothing yet", [] {}, std::nullopt},
        {"the seat folder and file appear", [&] { seatSays("ACTIVE_UID=1001\n", false); }, 1001},
        {"logind replaces the file", [&] { seatSays("ACTIVE_UID=1002\n", true); }, 1002},
        {"logind rewrites it in place", [&] { seatSays("ACTIVE_UID=1003\n", false); }, 1003},
        {"a user signs the machine in", [] { PWSignedInUser::record(1000); }, 1000},
        {"the user signs out", [] { PWSignedInUser::forget(); }, 1003},
        {"nobody at the seat", [&] { std::filesystem::remove(seat); }, std::nullopt},
    };
    for (const auto& step : steps) {
        step.change();
        EXPECT_EQ(watch.current(), step.served) << step.what;
        const int readsAfterChange = reads;
        int answeredOtherwise = 0;
        for (int i = 0; i < 100; ++i) answeredOtherwise += watch.current() != step.served;
        EXPECT_EQ(answeredOtherwise, 0) << step.what;
        EXPECT_EQ(reads, readsAfterChange) << step.what << ": read again without a change";
    }
}

}  // namespace
}  // namespace kl
