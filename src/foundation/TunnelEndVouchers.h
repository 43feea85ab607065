// TunnelEndVouchers: the daemon's word that a loopback connection is its tunnel's end for a remote
// viewer. The daemon (root) connects to a per-user service on loopback on behalf of a remote, so
// the service sees a root-owned peer; any other root program would look the same. Once it has seen
// the service accept its connection, the daemon writes the connection's local end into a file only
// root can write; the
// service admits a root-owned peer only when that file names the peer's address and port, issued
// moments ago, and each entry admits one connection.
//
// The file: one line per end, "<address:port> <seconds since 1970>", the newest last.
#pragma once

#include <sys/socket.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <mutex>
#include <set>
#include <string>

namespace kl {

// "/run/com.kelvaro.portweaver.daemon/tunnel-ends" under the system root of kl::paths.
std::filesystem::path tunnelEndVouchersPath();

inline constexpr std::chrono::seconds kTunnelEndVoucherLifetime{30};
inline constexpr size_t kTunnelEndVoucherMaxEntries = 32;

// The daemon's side: the last entries, rewritten atomically on every vouch.
class TunnelEndVoucherWriter {
public:
    explicit TunnelEndVoucherWriter(std::filesystem::path file = tunnelEndVouchersPath()) : file_(std::move(file)) {}
    // false when the file could not be written (logged).
    bool vouch(const sockaddr_storage& localEnd);

private:
    const std::filesystem::path file_;
    std::mutex mutex_;
    std::deque<std::pair<std::string, int64_t>> entries_;  // guarded by mutex_
};

// The service's side.
class TunnelEndVoucherReader {
public:
    explicit TunnelEndVoucherReader(std::filesystem::path file = tunnelEndVouchersPath()) : file_(std::move(file)) {}
    // Whether the file, root's and written by nobody else, holds a fresh entry for peer that has
    // admitted no connection yet; the entry is then used up.
    bool admits(const sockaddr_storage& peer);

private:
    const std::filesystem::path file_;
    std::mutex mutex_;
    std::set<std::pair<std::string, int64_t>> used_;  // guarded by mutex_; only fresh ones are kept
};

}  // namespace kl
