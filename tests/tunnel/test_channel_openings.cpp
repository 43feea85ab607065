// What a peer keeps of the data channel it opened last, for the pairing rule's next decision.
#include <gtest/gtest.h>

#include <memory>

#include "tunnel/channel/TunnexSocketImpl.h"
#include "tunnel/peer/TunnexChannelOpenings.h"

namespace kl {
namespace {

// A channel's close notes what it heard on the peer's queue, which may run when the channel is
// gone: what it noted still counts, and another channel's note does not.
TEST(ChannelOpenings, AClosedChannelsFactsCountEvenOnceItIsGone) {
    TunnexChannelOpenings openings;
    auto earlier = TunnexSocketImpl::create(0);
    auto last = TunnexSocketImpl::create(0);
    openings.takeConnected(openings.keepConnected(earlier));
    openings.takeConnected(openings.keepConnected(last));
    const std::weak_ptr<TunnexSocketImpl> earlierNote = earlier, lastNote = last;

    openings.noteClosingChannel(earlierNote, {.heard = true, .sentData = true});
    EXPECT_FALSE(openings.lastChannelFacts().heard) << "another channel's facts";

    last.reset();
    ASSERT_TRUE(lastNote.expired());
    openings.noteClosingChannel(lastNote, {.heard = true, .sentData = false});
    const TunnexChannelOpener::Facts facts = openings.lastChannelFacts();
    EXPECT_TRUE(facts.heard);
    EXPECT_FALSE(facts.sentData);

    // A newer channel starts from nothing.
    auto next = TunnexSocketImpl::create(0);
    openings.takeConnected(openings.keepConnected(next));
    EXPECT_FALSE(openings.lastChannelFacts().heard);
}

}  // namespace
}  // namespace kl
