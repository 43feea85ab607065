// The forwards to the served user's screen service end when the served user changes: those of
// every user but the one served now, not the served user's; forwards that ended on their own are
// let go, so the daemon keeps nothing for them.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "daemon/PWServedUserForwards.h"
#include "foundation/KLTLogging.h"

namespace kl {
namespace {

struct Forwards {
    std::atomic<int> served{1000};  // -1: no one
    std::vector<std::string> ended;  // the forwards ended, in order (look() runs on this thread)
    // A look far off: the test looks itself.
    std::shared_ptr<PWServedUserForwards> forwards = std::make_shared<PWServedUserForwards>(
        [this]() -> std::optional<uid_t> {
            const int user = served.load();
            return user < 0 ? std::nullopt : std::optional<uid_t>(uid_t(user));
        },
        std::chrono::hours(1));

    std::shared_ptr<bool> add(uid_t user, const std::string& name) {
        auto gone = std::make_shared<bool>(false);
        forwards->add(user, {name, [gone] { return *gone; }, [this, name] { ended.push_back(name); }});
        return gone;
    }
};

TEST(ServedUserForwards, AChangeOfTheServedUserEndsThePreviousUsersForwards) {
    clearMemoryLog();
    Forwards f;
    f.add(1000, "picture stream");
    f.add(1000, "input forward");
    f.add(1001, "made as the user changed");  // the served user is 1000: ended at once
    EXPECT_EQ(f.ended, std::vector<std::string>{"made as the user changed"});
    f.forwards->look();
    EXPECT_EQ(f.forwards->kept(), 2u);
    f.served = 1001;
    f.forwards->look();
    EXPECT_EQ(f.ended, (std::vector<std::string>{"made as the user changed", "picture stream", "input forward"}));
    EXPECT_EQ(f.forwards->kept(), 0u);
    EXPECT_TRUE(memoryLogContains("Ending the picture stream to the screen service of user 1000: the served user is "
                                  "now 1001"));
    // Back to the first user: what ended stays ended, and no one is ended twice.
    f.served = 1000;
    f.forwards->look();
    EXPECT_EQ(f.ended.size(), 3u);

    f.add(1000, "with no one served");
    f.served = -1;
    f.forwards->look();
    EXPECT_EQ(f.ended.back(), "with no one served");
    EXPECT_TRUE(memoryLogContains("this machine serves no desktop user now"));
}

TEST(ServedUserForwards, ForwardsThatEndedOnTheirOwnAreLetGo) {
    Forwards f;
    auto first = f.add(1000, "first");
    auto second = f.add(1000, "second");
    *first = true;
    f.forwards->look();
    EXPECT_EQ(f.forwards->kept(), 1u);
    f.served = 1001;
    f.forwards->look();
    EXPECT_EQ(f.ended, std::vector<std::string>{"second"});
}

}  // namespace
}  // namespace kl
