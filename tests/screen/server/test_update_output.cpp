// The update output: an update's records gathered in a batch leave in one write (a long batch in
// writes of the batch size, in order; a large tile's payload written from where it lies), and a
// write that fails marks the output failed.
#include <gtest/gtest.h>

#include <vector>

#include "screen/server/UpdateOutput.h"

namespace kl {
namespace {

class RecordingChannel : public ViewerChannel {
public:
    bool getClientBytes(void*, int64_t) override { return false; }
    bool sendBytes(const void* bytes, uint32_t length) override {
        if (refuse) return false;
        const auto* p = static_cast<const uint8_t*>(bytes);
        writes.emplace_back(p, p + length);
        from.push_back(p);
        return true;
    }
    void close() override {}
    bool isOpen() const override { return true; }

    bool refuse = false;
    std::vector<std::vector<uint8_t>> writes;
    std::vector<const uint8_t*> from;  // where each write's bytes lay
};

std::vector<uint8_t> joined(const std::vector<std::vector<uint8_t>>& writes) {
    std::vector<uint8_t> all;
    for (const auto& w : writes) all.insert(all.end(), w.begin(), w.end());
    return all;
}

TEST(UpdateOutput, ABatchLeavesInOneWriteAndOutsideOneEachSend) {
    auto channel = std::make_shared<RecordingChannel>();
    UpdateOutput out(channel);
    const std::vector<uint8_t> header{0x20, 0x00, 0x01}, record(40, 7), section{0x27, 0x00};
    out.beginBatch();
    EXPECT_TRUE(out.send(header));
    EXPECT_TRUE(out.send(record));
    EXPECT_TRUE(out.send(section));
    EXPECT_TRUE(channel->writes.empty());
    EXPECT_TRUE(out.endBatch());
    ASSERT_EQ(channel->writes.size(), 1u);
    EXPECT_EQ(channel->writes[0].size(), header.size() + record.size() + section.size());

    EXPECT_TRUE(out.send(header));
    EXPECT_TRUE(out.send(section));
    EXPECT_EQ(channel->writes.size(), 3u);
    EXPECT_TRUE(out.endBatch());  // nothing gathered: no write
    EXPECT_EQ(channel->writes.size(), 3u);
}

TEST(UpdateOutput, ALongBatchIsWrittenAsItGrowsInOrder) {
    auto channel = std::make_shared<RecordingChannel>();
    UpdateOutput out(channel);
    std::vector<uint8_t> expected;
    out.beginBatch();
    for (int i = 0; i < 40; ++i) {
        const std::vector<uint8_t> tile(5000, uint8_t(i));
        expected.insert(expected.end(), tile.begin(), tile.end());
        EXPECT_TRUE(out.send(tile));
    }
    EXPECT_GE(channel->writes.size(), 2u);  // 200 000 bytes do not wait for the end
    EXPECT_TRUE(out.endBatch());
    for (size_t i = 0; i + 1 < channel->writes.size(); ++i) EXPECT_GE(channel->writes[i].size(), UpdateOutput::kBatchBytes);
    EXPECT_EQ(joined(channel->writes), expected);
}

TEST(UpdateOutput, ARecordInTwoPartsIsGatheredWholeOrItsLargePayloadWrittenInPlace) {
    auto channel = std::make_shared<RecordingChannel>();
    UpdateOutput out(channel);
    const std::vector<uint8_t> start{0x20, 0x00, 0x02}, header(13, 1), small(100, 2), large(UpdateOutput::kBatchBytes, 3);
    out.beginBatch();
    EXPECT_TRUE(out.send(start));
    EXPECT_TRUE(out.sendRecord(header, small));
    EXPECT_TRUE(channel->writes.empty());  // gathered with the rest
    EXPECT_TRUE(out.sendRecord(header, large));
    ASSERT_EQ(channel->writes.size(), 2u);  // what came before, then the payload itself
    EXPECT_EQ(channel->from[1], large.data());
    EXPECT_TRUE(out.send(start));
    EXPECT_TRUE(out.endBatch());
    std::vector<uint8_t> expected;
    for (const auto* part : {&start, &header, &small, &header, &large, &start}) expected.insert(expected.end(), part->begin(), part->end());
    EXPECT_EQ(joined(channel->writes), expected);

    // Outside a batch both parts go at once, in order.
    channel->writes.clear();
    EXPECT_TRUE(out.sendRecord(header, small));
    EXPECT_EQ(joined(channel->writes), [&] {
        std::vector<uint8_t> record(header);
        record.insert(record.end(), small.begin(), small.end());
        return record;
    }());
}

TEST(UpdateOutput, AFailedBatchWriteMarksTheOutputFailed) {
    auto channel = std::make_shared<RecordingChannel>();
    UpdateOutput out(channel);
    channel->refuse = true;
    out.beginBatch();
    EXPECT_TRUE(out.send(std::vector<uint8_t>{1, 2, 3}));  // gathered, not yet written
    EXPECT_FALSE(out.endBatch());
    EXPECT_TRUE(out.failed());
    channel->refuse = false;
    EXPECT_FALSE(out.send(std::vector<uint8_t>{4}));  // nothing more goes into a broken stream
    EXPECT_TRUE(channel->writes.empty());
}

}  // namespace
}  // namespace kl
