// Where the records of one viewer connection's updates go: its main channel, with one failure flag
// that sticks once any write failed, so an update that lost a record never reports success and
// nothing more is written into a stream the viewer can no longer follow.
#pragma once

#include <atomic>
#include <memory>
#include <span>
#include <vector>

#include "screen/server/ViewerChannel.h"
#include "screen/encoder/EncoderOutput.h"

namespace kl {

class UpdateOutput : public EncoderOutput {
public:
    // A batch is written once this much has gathered: small updates leave in one write, large ones
    // still flow while their later tiles are encoded.
    static constexpr size_t kBatchBytes = 64 * 1024;

    explicit UpdateOutput(std::shared_ptr<ViewerChannel> socket) : mSocket(std::move(socket)) {}

    void write(std::span<const uint8_t> bytes) override { send(bytes); }
    void writeRecord(std::span<const uint8_t> header, std::span<const uint8_t> payload) override {
        sendRecord(header, payload);
    }
    // false once any write of this connection failed (in a batch: found when it is written).
    bool send(std::span<const uint8_t> bytes) {
        if (mFailed) return false;
        if (!mBatching) return sendNow(bytes);
        mBatch.insert(mBatch.end(), bytes.begin(), bytes.end());
        return mBatch.size() < kBatchBytes || flushBatch();
    }
    // A record in two parts. In a batch, a payload of a batch's size or more is written from where
    // it lies, right after what was gathered before it, instead of being copied in.
    bool sendRecord(std::span<const uint8_t> header, std::span<const uint8_t> payload) {
        if (mFailed) return false;
        if (!mBatching) return sendNow(header) && sendNow(payload);
        if (payload.size() < kBatchBytes) return send(header) && send(payload);
        mBatch.insert(mBatch.end(), header.begin(), header.end());
        return flushBatch() && sendNow(payload);
    }
    // Gathers what is sent until endBatch(), which writes it; one update's caller, under the
    // connection's transmission lock.
    void beginBatch() { mBatching = true; }
    bool endBatch() {
        mBatching = false;
        return flushBatch();
    }
    bool failed() const { return mFailed; }

private:
    bool flushBatch() {
        const bool sent = mBatch.empty() || sendNow(mBatch);
        mBatch.clear();
        return sent;
    }
    bool sendNow(std::span<const uint8_t> bytes) {
        if (mFailed) return false;
        while (!bytes.empty()) {
            auto chunk = uint32_t(std::min<size_t>(bytes.size(), 1u << 30));
            if (!mSocket->sendBytes(bytes.data(), chunk)) {
                mFailed = true;
                return false;
            }
            bytes = bytes.subspan(chunk);
        }
        return true;
    }

    std::shared_ptr<ViewerChannel> mSocket;
    std::atomic<bool> mFailed{false};
    bool mBatching = false;      // under the transmission lock
    std::vector<uint8_t> mBatch;  // under the transmission lock
};

}  // namespace kl
