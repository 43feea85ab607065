// Throughput of the tunnel's two stream ciphers, as a forwarded connection uses them: the data
// channels' AES-CFB (one cipher kept per socket) and the tunnel's AES-CTR stream, over buffers of
// one UDT payload (1456 bytes), of 64 KiB, and of 64 KiB + 5 (so that, as with a channel's
// receives, each buffer starts off a block boundary of the stream). Prints MB/s (10^6 bytes per
// second) side by side; a run in which a cipher did not start or did not encrypt prints no figure
// and ends with status 1.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <vector>

#include "tunnel/channel/TunnexChannelCipher.h"
#include "tunnel/channel/TunnexEncryption.h"

namespace {

using Clock = std::chrono::steady_clock;

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "crypto_throughput: %s; no figures\n", what);
    std::exit(1);
}

// Runs the operation (false when it did not do its work) on buffers of the given size for at
// least the given time; MB/s.
double measure(size_t bufferSize, const std::function<bool(const kl::Bytes&)>& operation) {
    kl::Bytes buffer(bufferSize);
    for (size_t i = 0; i < bufferSize; ++i) buffer[i] = uint8_t(i * 31 + 7);
    bool done = true;
    for (int i = 0; i < 50; ++i) done &= operation(buffer);  // warm up
    const auto minimum = std::chrono::milliseconds(700);
    size_t bytes = 0;
    auto start = Clock::now();
    Clock::duration elapsed{};
    while (elapsed < minimum) {
        for (int i = 0; i < 64; ++i) done &= operation(buffer);
        if (!done) fail("a buffer was not encrypted or decrypted");
        bytes += 64 * bufferSize;
        elapsed = Clock::now() - start;
    }
    return double(bytes) / std::chrono::duration<double>(elapsed).count() / 1e6;
}

}  // namespace

int main() {
    auto a = std::make_shared<kl::TunnexEncryption>();
    auto b = std::make_shared<kl::TunnexEncryption>();
    a->initialize();
    b->initialize();
    if (!a->updateWithOtherPublicKey(b->getDHPublicKey()) || !b->updateWithOtherPublicKey(a->getDHPublicKey()) ||
        !b->updateWithOtherContentEncryptionKey(a->getEncryptedCEK()) ||
        !a->updateWithOtherContentEncryptionKey(b->getEncryptedCEK())) {
        fail("key exchange failed");
    }

    struct Row {
        size_t size;
        double cfbEncrypt, cfbDecrypt, ctrEncrypt, ctrDecrypt;
    };
    std::vector<Row> rows;  // printed once all are measured
    for (size_t size : {size_t(1456), size_t(65536), size_t(65541)}) {
        kl::TunnexChannelStream encryptor(kl::TunnexAesCfb::Direction::Encrypt);
        kl::TunnexChannelStream decryptor(kl::TunnexAesCfb::Direction::Decrypt);
        if (!encryptor.start(kl::TunnexChannelKeys::of(*a)) || !decryptor.start(kl::TunnexChannelKeys::of(*b)))
            fail("a data channel's cipher did not start");
        // A copy per call, as the copying channel calls made before.
        double cfbEncrypt = measure(size, [&](const kl::Bytes& data) {
            kl::Bytes out = data;
            encryptor.run(out);
            return true;  // started above: nothing left to fail
        });
        double cfbDecrypt = measure(size, [&](const kl::Bytes& data) {
            kl::Bytes out = data;
            decryptor.run(out);
            return true;
        });
        double ctrEncrypt = measure(size, [&](const kl::Bytes& data) { return a->encryptBytes(data).size() == data.size(); });
        double ctrDecrypt = measure(size, [&](const kl::Bytes& data) { return b->decryptBytes(data).size() == data.size(); });
        rows.push_back({size, cfbEncrypt, cfbDecrypt, ctrEncrypt, ctrDecrypt});
    }
    std::printf("%-10s %14s %14s %14s %14s %10s\n", "buffer", "CFB enc MB/s", "CFB dec MB/s", "CTR enc MB/s",
                "CTR dec MB/s", "CTR/CFB");
    for (const Row& r : rows)
        std::printf("%-10zu %14.1f %14.1f %14.1f %14.1f %10.2f\n", r.size, r.cfbEncrypt, r.cfbDecrypt, r.ctrEncrypt,
                    r.ctrDecrypt, r.ctrEncrypt / r.cfbEncrypt);
    return 0;
}
