// The listener's connection limits: a slot per connection while it lives, the cap per user with
// root and administrators exempt, the total that binds everyone, the room within it kept for root
// and the favoured user, refusals that ask the user and group databases nothing per refusal, and
// a user's subordinate uids counted as that user.
#include <sys/resource.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "ConnectAs.h"
#include "IPCMalformedFrames.h"
#include "foundation/ipc/IPCConnection.h"
#include "foundation/ipc/IPCConnectionLimits.h"
#include "platform/AdminRule.h"
#include "support/PlantedSubuids.h"
#include "support/TestEnvironment.h"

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
    for (int i = 0; i < 2; ++i) held.push_back(limits->admit(user(a), a, "test"));
    EXPECT_EQ(limits->admit(user(a), a, "test"), nullptr) << "a third connection of one user";
    held.push_back(limits->admit(user(b), b, "test"));
    for (int i = 0; i < 3; ++i) held.push_back(limits->admit(user(0), 0, "test"));  // over 2: root is exempt
    for (const auto& slot : held) EXPECT_NE(slot, nullptr);
    EXPECT_EQ(limits->admit(user(0), 0, "test"), nullptr) << "the total binds root too";
    EXPECT_EQ(limits->admit(user(b), b, "test"), nullptr);

    // A slot dropped is a slot free again, for its user and for the total.
    held.erase(held.begin());
    EXPECT_NE(limits->admit(user(a), a, "test"), nullptr);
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
        auto slot = limits->admit(user(uid), uid, "test");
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
    for (int i = 0; i < 2; ++i) held.push_back(limits->admit(user(a), a, "test"));
    EXPECT_EQ(administratorAsked + favouredAsked, 0) << "nobody is judged within the cap and the shared room";
    for (int i = 0; i < 10000; ++i) ASSERT_EQ(limits->admit(user(a), a, "test"), nullptr);
    EXPECT_EQ(administratorAsked, 1);
    EXPECT_EQ(favouredAsked, 1);

    // An administrator past the shared room: refused, and asked about once as well.
    held.push_back(limits->admit(user(b), b, "test"));
    held.push_back(limits->admit(user(b), b, "test"));
    for (int i = 0; i < 10000; ++i) ASSERT_EQ(limits->admit(user(b), b, "test"), nullptr);
    EXPECT_EQ(administratorAsked, 2);
    EXPECT_EQ(favouredAsked, 2);

    // Over the whole total, nobody new is asked about.
    held.push_back(limits->admit(user(0), 0, "test"));
    held.push_back(limits->admit(user(0), 0, "test"));
    for (const auto& slot : held) ASSERT_NE(slot, nullptr);
    for (int i = 0; i < 10000; ++i) ASSERT_EQ(limits->admit(user(c + uid_t(i)), c + uid_t(i), "test"), nullptr);
    EXPECT_EQ(administratorAsked, 2);
    EXPECT_EQ(favouredAsked, 2);
}

// A subordinate uid takes its owner's share, and only that: who is an administrator and who is
// favoured is judged on the uid itself.
TEST(IPCConnectionLimits, ASubordinateUidSharesItsOwnersCapButNotItsOwnersExemptions) {
    auto limits = std::make_shared<IPCConnectionLimits>(12, 2, 4, [](uid_t uid) { return uid == b; },
                                                        [](uid_t uid) { return uid == served; });
    std::vector<std::shared_ptr<void>> held;
    auto admitted = [&](uid_t uid, uid_t counted) {
        auto slot = limits->admit(user(uid), counted, "test");
        if (slot) held.push_back(slot);
        return slot != nullptr;
    };
    const uid_t ofA = 5000000, ofB = 5100000, ofServed = 5200000;
    EXPECT_TRUE(admitted(ofA, a));
    EXPECT_TRUE(admitted(ofA + 1, a));
    EXPECT_FALSE(admitted(ofA + 2, a)) << "a third subordinate uid of a";
    EXPECT_FALSE(admitted(a, a)) << "a, whose subordinate uids hold its cap";
    // b, an administrator, is over its cap; its subordinate uid is no administrator.
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(admitted(b, b));
    EXPECT_FALSE(admitted(ofB, b));
    // The shared room used up, the served user gets in and its subordinate uid does not.
    for (uid_t uid : {c, c, d}) EXPECT_TRUE(admitted(uid, uid));
    EXPECT_FALSE(admitted(ofServed, served));
    EXPECT_TRUE(admitted(served, served));
    // A subordinate uid's slot dropped is room for its owner again.
    held.erase(held.begin());
    held.resize(4);  // a's other one and b's three: back within the shared room
    EXPECT_TRUE(admitted(a, a));
    EXPECT_FALSE(admitted(ofA + 3, a));
}

// One user's subordinate uids connect once each, as processes of a user namespace of its can:
// with the file that gives them to the user planted, they share that user's cap, and another
// ordinary user still gets in. Real connections to a listener in this process.
TEST(IPCConnectionLimits, ConnectionsAsOneUsersSubordinateUidsLeaveAnotherUserItsRoom) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root, to connect as other users";
    // Both ends of every connection are in this process.
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    struct Restore {
        rlimit limit;
        ~Restore() { ::setrlimit(RLIMIT_NOFILE, &limit); }
    } restore{saved};
    rlimit raised = saved;
    raised.rlim_cur = std::max(saved.rlim_cur, std::min<rlim_t>(3 * kMaxListenerConnections, saved.rlim_max));
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &raised), 0);

    kl::test::SharedSocketFolder folder;
    ASSERT_TRUE(folder.made());
    const uid_t subordinates = 5000000;
    kl::test::PlantedSubuids planted(std::to_string(a) + ":" + std::to_string(subordinates) + ":65536\n");
    const std::string service = "com.kelvaro.test.limits." + std::to_string(getpid());
    std::mutex mutex;
    std::vector<std::shared_ptr<IPCConnection>> accepted;
    auto listener = IPCConnection::listener(service, nullptr);
    listener->setEventHandler([&](IPCEvent& event) {
        if (event.kind != EventKind::NewConnection) return;
        event.connection->setEventHandler([](IPCEvent&) {});
        event.connection->resume();
        std::lock_guard lock(mutex);
        accepted.push_back(event.connection);
    });
    listener->resume();
    ASSERT_FALSE(listener->listenFailure()) << *listener->listenFailure();
    auto acceptedCount = [&] {
        std::lock_guard lock(mutex);
        return accepted.size();
    };
    std::vector<int> fds;
    // Connects as uid and waits until the listener has kept the connection or closed it; whether
    // it was kept.
    auto kept = [&](uid_t uid) {
        const size_t before = acceptedCount();
        const int fd = kl::test::connectAs(uid, service);
        if (fd < 0) return false;
        fds.push_back(fd);
        // A connection that has sent a whole frame is not closed for its silence.
        (void)kl::test::sendMessage(fd, "hello");
        EXPECT_TRUE(kl::test::waitFor([&] { return acceptedCount() > before || test::closedByPeer(fd); }));
        return acceptedCount() > before;
    };

    // As many as fill the room users share, were each subordinate uid a user of its own.
    size_t keptOfA = 0;
    for (size_t i = 0; i < kMaxListenerConnections - kConnectionsKeptBack; ++i)
        keptOfA += kept(subordinates + uid_t(i));
    EXPECT_EQ(keptOfA, kMaxConnectionsPerUser);
    EXPECT_FALSE(kept(a)) << "the owner is at its cap";
    EXPECT_TRUE(kept(b)) << "another user is refused";

    for (auto& connection : accepted) connection->shutdown();
    listener->shutdown();
    for (int fd : fds) ::close(fd);
}

}  // namespace
}  // namespace kl::ipc
