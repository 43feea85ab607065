#include "tunnel/channel/TunnexSocket.h"

namespace kl {

TunnexSocket::TunnexSocket() = default;

TunnexSocket::~TunnexSocket() = default;

std::shared_ptr<TunnexSocketDelegate> TunnexSocket::delegate() const {
    std::lock_guard<std::mutex> guard(fieldsMutex_);
    return delegate_.lock();
}

void TunnexSocket::setDelegate(std::weak_ptr<TunnexSocketDelegate> delegate) {
    std::lock_guard<std::mutex> guard(fieldsMutex_);
    delegate_ = std::move(delegate);
}

std::shared_ptr<const TunnexChannelKeys> TunnexSocket::channelKeys() const {
    std::lock_guard<std::mutex> guard(fieldsMutex_);
    return channelKeys_;
}

void TunnexSocket::setChannelKeys(std::shared_ptr<const TunnexChannelKeys> keys) {
    std::lock_guard<std::mutex> guard(fieldsMutex_);
    channelKeys_ = std::move(keys);
}

Bytes TunnexSocket::tag() const {
    std::lock_guard<std::mutex> guard(fieldsMutex_);
    return tag_;
}

void TunnexSocket::setTag(Bytes tag) {
    std::lock_guard<std::mutex> guard(fieldsMutex_);
    tag_ = std::move(tag);
}

}  // namespace kl
