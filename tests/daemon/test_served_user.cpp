// Which desktop user the machine serves: the one who signed it in, or, when root did (or nobody is
// recorded), seat0's active user as logind publishes it; nobody when neither says.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "daemon/PWControlAccess.h"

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

}  // namespace
}  // namespace kl
