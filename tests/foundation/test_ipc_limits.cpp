// The listener's connection limits: a slot per connection while it lives, the cap per user with
// root and administrators exempt, the total that binds everyone, the room within it kept for root
// and the favoured user, and refusals that ask the user and group databases nothing per refusal.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "foundation/ipc/IPCConnectionLimits.h"
#include "platform/AdminRule.h"

namespace kl::ipc {
namespace {

PeerCredentials user(uid_t uid) {
    PeerCredentials peer;
    peer.pid = 1234;
    peer.euid = uid;
    peer.egid = uid;
    return peer;
}

// Uids no account has: no group membership, no exemption.
constexpr uid_t a = 4000001, b = 4000002, c = 4000003, d = 4000004, served = 4000005;

TEST(IPCConnectionLimits, PerUserAndTotalCapsWithRootExemptFromThePerUserOne) {
    ASSERT_FALSE(kl::isAdministrator(a));
    ASSERT_TRUE(kl::isAdministrator(0));
    auto limits = std::make_shared<IPCConnectionLimits>(6, 2, 0);
    std::vector<std::shared_ptr<void>> held;
    for (int i = 0; i < 2; ++i) held.push_back(limits->admit(user(a), "test"));
    EXPECT_EQ(limits->admit(user(a), "test"), nullptr) << "a third connection of one user";
    held.push_back(limits->admit(user(b), "test"));
    for (int i = 0; i < 3; ++i) held.push_back(limits->admit(user(0), "test"));  // over 2: root is exempt
    for (const auto& slot : held) EXPECT_NE(slot, nullptr);
    EXPECT_EQ(limits->admit(user(0), "test"), nullptr) << "the total binds root too";
    EXPECT_EQ(limits->admit(user(b), "test"), nullptr);

    // A slot dropped is a slot free again, for its user and for the total.
    held.erase(held.begin());
    EXPECT_NE(limits->admit(user(a), "test"), nullptr);
    // Slots that outlive their limits release nothing and do not crash.
    limits.reset();
    held.clear();
}

// Users who each stay within their cap fill the room everyone shares; the favoured user's
// connections and root's still get in, up to the whole total, and nobody else's do.
TEST(IPCConnectionLimits, RoomIsKeptForRootAndTheFavouredUserWhateverOthersHold) {
    auto limits = std::make_shared<IPCConnectionLimits>(9, 2, 4, [](uid_t) { return false; },
                                                        [](uid_t uid) { return uid == served; });
    std::vector<std::shared_ptr<void>> held;
    auto admitted = [&](uid_t uid) {
        auto slot = limits->admit(user(uid), "test");
        if (slot) held.push_back(slot);
        return slot != nullptr;
    };
    // Five of nine are everyone's.
    for (uid_t uid : {a, a, b, b, c}) EXPECT_TRUE(admitted(uid)) << uid;
    EXPECT_FALSE(admitted(c)) << "within c's cap, but the rest is kept back";
    EXPECT_FALSE(admitted(d)) << "a newcomer who is neither root nor favoured";
    // The favoured user, within its own cap.
    EXPECT_TRUE(admitted(served));
    EXPECT_TRUE(admitted(served));
    EXPECT_FALSE(admitted(served)) << "the favoured user keeps its cap";
    // Root, to the end of the total, and no further.
    EXPECT_TRUE(admitted(0));
    EXPECT_TRUE(admitted(0));
    EXPECT_FALSE(admitted(0)) << "the total binds root too";

    // Once what is held is back within the shared room, a newcomer gets in, to its end.
    held.resize(4);  // a's and b's
    EXPECT_TRUE(admitted(d));
    EXPECT_FALSE(admitted(d));
}

// A storm of connections past a user's cap, past the shared room and past the total: who is an
// administrator and who is favoured is asked once per uid while the verdict is fresh, and not at
// all once the whole total is used.
TEST(IPCConnectionLimits, RefusalsAskWhoAPeerIsOncePerUidNotOncePerRefusal) {
    int administratorAsked = 0, favouredAsked = 0;
    auto limits = std::make_shared<IPCConnectionLimits>(
        6, 2, 2,
        [&](uid_t uid) {
            ++administratorAsked;
            return uid == b;
        },
        [&](uid_t) {
            ++favouredAsked;
            return false;
        });
    std::vector<std::shared_ptr<void>> held;
    for (int i = 0; i < 2; ++i) held.push_back(limits->admit(user(a), "test"));
    EXPECT_EQ(administratorAsked + favouredAsked, 0) << "nobody is judged within the cap and the shared room";
    for (int i = 0; i < 10000; ++i) ASSERT_EQ(limits->admit(user(a), "test"), nullptr);
    EXPECT_EQ(administratorAsked, 1);
    EXPECT_EQ(favouredAsked, 1);

    // An administrator past the shared room: refused, and asked about once as well.
    held.push_back(limits->admit(user(b), "test"));
    held.push_back(limits->admit(user(b), "test"));
    for (int i = 0; i < 10000; ++i) ASSERT_EQ(limits->admit(user(b), "test"), nullptr);
    EXPECT_EQ(administratorAsked, 2);
    EXPECT_EQ(favouredAsked, 2);

    // Over the whole total, nobody new is asked about.
    held.push_back(limits->admit(user(0), "test"));
    held.push_back(limits->admit(user(0), "test"));
    for (const auto& slot : held) ASSERT_NE(slot, nullptr);
    for (int i = 0; i < 10000; ++i) ASSERT_EQ(limits->admit(user(c + uid_t(i)), "test"), nullptr);
    EXPECT_EQ(administratorAsked, 2);
    EXPECT_EQ(favouredAsked, 2);
}

}  // namespace
}  // namespace kl::ipc
