// What the control socket's listener spends on a connection it refuses, beside what each refusal
// cost when the administrators' group check ran for every one: a user at its cap (the verdict on
// its uid kept), and one past the whole total (nothing asked), against one look-up in the user and
// group databases. Each includes what the listener asks first, whose share the peer takes (the
// subuid table, looked at every few seconds). Run as any user; the uid refused has no account, as a
// storm's own uid would have one: with an account the look-up also reads the group file, and costs
// more. A run in which a connection meant to be admitted was refused, or one meant to be refused
// was admitted, prints no figure and ends with status 1.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

#include "foundation/ipc/IPCConnectionLimits.h"
#include "platform/AdminRule.h"

namespace {

using Clock = std::chrono::steady_clock;

kl::ipc::PeerCredentials peer(uid_t uid) {
    kl::ipc::PeerCredentials credentials;
    credentials.pid = ::getpid();
    credentials.euid = uid;
    credentials.egid = uid;
    return credentials;
}

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "bench_ipc_refusals: %s; no figures\n", what);
    std::exit(1);
}

// As the listener admits a connection.
std::shared_ptr<void> admit(kl::ipc::IPCConnectionLimits& limits, uid_t uid) {
    return limits.admit(peer(uid), kl::ipc::countedAs(uid), "bench");
}

// Microseconds each of count calls of work takes.
template <typename Work>
double microsecondsEach(int count, Work work) {
    auto start = Clock::now();
    for (int i = 0; i < count; ++i) work(i);
    return std::chrono::duration<double, std::micro>(Clock::now() - start).count() / count;
}

}  // namespace

int main(int argc, char** argv) {
    const int count = argc > 1 ? std::atoi(argv[1]) : 20000;
    const uid_t storming = ::getuid() == 4000001 ? 4000002 : 4000001;
    const size_t cap = kl::ipc::kMaxConnectionsPerUser;

    auto atCap = std::make_shared<kl::ipc::IPCConnectionLimits>();
    std::vector<std::shared_ptr<void>> held;
    // Fills limits with count connections of uid, each of which must be admitted.
    const auto fill = [&](kl::ipc::IPCConnectionLimits& limits, uid_t uid, size_t count) {
        for (size_t i = 0; i < count; ++i) {
            held.push_back(admit(limits, uid));
            if (!held.back()) fail("a connection under the caps was refused");
        }
    };
    size_t admitted = 0;  // of those meant to be refused
    fill(*atCap, storming, cap);
    const double overCap = microsecondsEach(count, [&](int) { admitted += bool(admit(*atCap, storming)); });

    auto full = std::make_shared<kl::ipc::IPCConnectionLimits>(cap, cap, 0);
    fill(*full, 0, cap);
    const double overTotal =
        microsecondsEach(count, [&](int i) { admitted += bool(admit(*full, storming + 1 + uid_t(i))); });
    if (admitted) fail("connections past the caps were admitted, not refused");

    const double lookUp = microsecondsEach(count / 10, [&](int) { (void)kl::isAdministrator(storming); });
    std::printf("refusal of a user at its cap:        %8.2f us\n", overCap);
    std::printf("refusal past the whole total:        %8.2f us\n", overTotal);
    std::printf("administrators' check (per refusal before): %8.2f us  (%.0fx a refusal at the cap)\n", lookUp,
                lookUp / overCap);
    return 0;
}
