#include "foundation/TunnelEndVouchers.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sstream>

#include "foundation/KLNetSocketAddress.h"
#include "foundation/KLTLogging.h"
#include "platform/Files.h"
#include "platform/FolderTrust.h"
#include "platform/Paths.h"

namespace kl {
namespace {

constexpr size_t kMaxFileBytes = 8192;

int64_t nowSeconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

bool fresh(int64_t issued, int64_t now) { return issued <= now + 1 && now - issued <= kTunnelEndVoucherLifetime.count(); }

// Only root may have written it: root's, in a folder of root's, neither writable by anyone else.
bool ownedByRootAlone(const struct stat& info) { return info.st_uid == 0 && (info.st_mode & (S_IWGRP | S_IWOTH)) == 0; }

// The file's text when it and its folder are root's alone (the folder reached by the folder rule,
// every folder above it root's or ours and closed to others); empty otherwise.
std::string readRootOnlyFile(const std::filesystem::path& file) {
    auto folder = openTrustedFolder(file.parent_path(), FolderUse::Shared);
    struct stat info{};
    if (!folder || ::fstat(folder->fd(), &info) != 0 || !ownedByRootAlone(info)) return {};
    int fd = ::openat(folder->fd(), file.filename().c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return {};
    std::string text;
    if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && ownedByRootAlone(info) && size_t(info.st_size) <= kMaxFileBytes) {
        text.resize(size_t(info.st_size));
        ssize_t n = ::read(fd, text.data(), text.size());
        text.resize(n > 0 ? size_t(n) : 0);
    }
    ::close(fd);
    return text;
}

}  // namespace

std::filesystem::path tunnelEndVouchersPath() { return paths::system("/run/com.kelvaro.portweaver.daemon/tunnel-ends"); }

bool TunnelEndVoucherWriter::vouch(const sockaddr_storage& localEnd) {
    std::lock_guard lock(mutex_);
    const int64_t now = nowSeconds();
    entries_.emplace_back(socketAddressString(localEnd), now);
    while (!entries_.empty() && (entries_.size() > kTunnelEndVoucherMaxEntries || !fresh(entries_.front().second, now)))
        entries_.pop_front();
    std::string text;
    for (const auto& [end, issued] : entries_) text += end + " " + std::to_string(issued) + "\n";
    auto written = writeFileAtomically(file_, text, 0644, 0755);
    if (!written) {
        KLLog(kKLTLoggingLevelError, "Cannot vouch for a tunnel end in %s: %s", file_.c_str(),
              written.error().description().c_str());
        return false;
    }
    return true;
}

bool TunnelEndVoucherReader::admits(const sockaddr_storage& peer) {
    const std::string wanted = socketAddressString(peer);
    const int64_t now = nowSeconds();
    std::istringstream lines(readRootOnlyFile(file_));
    std::lock_guard lock(mutex_);
    std::erase_if(used_, [now](const auto& entry) { return !fresh(entry.second, now); });
    std::string end;
    int64_t issued = 0;
    while (lines >> end >> issued) {
        if (end != wanted || !fresh(issued, now)) continue;
        if (used_.insert({end, issued}).second) return true;
    }
    return false;
}

}  // namespace kl
