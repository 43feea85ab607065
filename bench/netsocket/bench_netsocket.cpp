// Loopback throughput of KLNetSocket's datagram loop (delivering views of its buffer against
// copies) and of its exact-length TCP reads, measured side by side in one run. A run in which a
// socket could not be set up, no datagram arrived or a read failed prints no figure and ends with
// status 1.
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "foundation/KLNetSocket.h"

using namespace kl;
using Clock = std::chrono::steady_clock;

namespace {

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "bench_netsocket: %s; no figures\n", what);
    std::exit(1);
}

struct Counter : KLNetSocketDelegate {
    void acceptedNewClientSocket(std::shared_ptr<KLNetSocket> socket) override { accepted = std::move(socket); }
    void willBeginListeningForDatagramsOnSocket(KLNetSocket&) override { began = true; }
    void datagramReceivedForSocket(KLNetSocket&, const KLNetDatagram& data) override {
        bytes += data.bytes.size();
        ++count;
    }
    std::shared_ptr<KLNetSocket> accepted;
    std::atomic<bool> began{false};
    std::atomic<uint64_t> count{0}, bytes{0};
};

// Datagrams per second that reach the delegate while a sender floods the loop for a while.
double datagramRate(bool copy, size_t size) {
    auto counter = std::make_shared<Counter>();
    auto receiver = KLNetSocket::initWithFamily(AF_INET);
    receiver->setUseCopyForDatagrams(copy);
    if (!receiver->startListeningForDatagramsOnPort(counter, 0)) fail("the datagram loop did not start");
    while (!counter->began) std::this_thread::yield();
    int buffer = 8 << 20;
    ::setsockopt(receiver->sock(), SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
    auto sender = KLNetSocket::initUDPClientWithFamily(AF_INET);
    sockaddr_storage to{};
    KLNetSocket::getAddressForHost("127.0.0.1", AF_INET, SOCK_DGRAM, to);
    setSocketAddressPort(to, receiver->localPort());
    std::vector<uint8_t> payload(size, 0x5a);
    auto start = Clock::now();
    while (Clock::now() - start < std::chrono::seconds(1)) sender->sendDatagram(payload.data(), uint32_t(size), to, true);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    // Datagrams lost to a full queue are part of the figure; none at all is a loop that did not run.
    if (counter->count == 0) fail("no datagram reached the loop");
    return double(counter->count) / seconds;
}

double streamMegabytesPerSecond(size_t chunk) {
    auto counter = std::make_shared<Counter>();
    auto listener = KLNetSocket::init();
    if (!listener->listenOnPort(0, counter)) fail("no TCP listener");
    auto client = KLNetSocket::init();
    if (!client->connectToHost("127.0.0.1", listener->localPort())) fail("no TCP connection");
    while (!counter->accepted) std::this_thread::yield();
    const size_t total = 256u << 20;
    std::jthread writer([&] {
        std::vector<uint8_t> data(chunk, 1);
        for (size_t sent = 0; sent < total; sent += chunk)
            if (!client->sendBytes(data.data(), uint32_t(chunk))) return client->close();  // the reader then fails
    });
    std::vector<uint8_t> in(chunk);
    auto start = Clock::now();
    for (size_t got = 0; got < total; got += chunk)
        if (!counter->accepted->getClientBytes(in.data(), int64_t(chunk))) fail("an exact-length read failed");
    double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    return double(total) / seconds / 1e6;
}

}  // namespace

int main() {
    // Printed once all are measured.
    const size_t sizes[] = {64, 1400}, chunks[] = {16, 4096, 65536};
    std::vector<double> views, copies, reads;
    for (size_t size : sizes) {
        views.push_back(datagramRate(false, size));
        copies.push_back(datagramRate(true, size));
    }
    for (size_t chunk : chunks) reads.push_back(streamMegabytesPerSecond(chunk));
    for (size_t i = 0; i < std::size(sizes); ++i)
        std::printf("datagram loop, %4zu-byte datagrams: %9.0f/s as views, %9.0f/s as copies (copies/views %.2f)\n",
                    sizes[i], views[i], copies[i], copies[i] / views[i]);
    for (size_t i = 0; i < std::size(chunks); ++i)
        std::printf("exact-length reads of %5zu bytes: %8.1f MB/s\n", chunks[i], reads[i]);
    return 0;
}
