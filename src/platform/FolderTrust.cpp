#include "platform/FolderTrust.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "platform/GroupMembers.h"

namespace kl {

namespace {

constexpr int kFolderFlags = O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

std::string octal(mode_t mode) {
    char text[8];
    std::snprintf(text, sizeof text, "%04o", unsigned(mode & 07777));
    return text;
}

// "/a/b/" and "/a/./b" name the folder b.
std::filesystem::path plain(const std::filesystem::path& folder) {
    std::filesystem::path normal = folder.lexically_normal();
    return normal.has_filename() || normal == normal.root_path() ? normal : normal.parent_path();
}

Error folderError(const std::filesystem::path& folder, const std::string& why) {
    return Error::withDescription(kFolderTrustErrorDomain, 1, "refusing the folder " + folder.string() + ": " + why);
}

// Whether the folder has an access list beyond its mode bits (then its group bits are only the
// list's mask, and users or groups it names may write too).
bool hasAccessList(int fd) {
    const std::string path = "/proc/self/fd/" + std::to_string(fd);
    return ::getxattr(path.c_str(), "system.posix_acl_access", nullptr, 0) >= 0 || (errno != ENODATA && errno != ENOTSUP);
}

std::optional<std::string> privateProblem(const struct stat& info) {
    if (info.st_uid != ::geteuid()) return "owned by uid " + std::to_string(info.st_uid) + ", not this user";
    if (info.st_mode & 077) return "open to group or others (mode " + octal(info.st_mode) + ")";
    return std::nullopt;
}

Result<TrustedFolder> walk(const std::filesystem::path& given, FolderUse use, std::optional<mode_t> make) {
    if (given.empty() || !given.is_absolute()) return folderError(given, "not an absolute path");
    const std::filesystem::path folder = plain(given);
    FileDescriptor current(::open("/", kFolderFlags));
    struct stat info{};
    if (!current || ::fstat(current.get(), &info) != 0) return folderError(folder, std::string("/: ") + std::strerror(errno));
    std::filesystem::path walked = "/";
    for (const auto& part : folder.relative_path()) {
        const std::string name = part.string();
        if (name.empty() || name == "." || name == "..") return folderError(folder, "not a plain path");
        if (auto why = folderChangeableByOthers(current.get(), info, true)) return folderError(folder, walked.string() + ": " + *why);
        FileDescriptor next(::openat(current.get(), name.c_str(), kFolderFlags));
        if (!next && errno == ENOENT && make) {
            if (::mkdirat(current.get(), name.c_str(), *make) != 0 && errno != EEXIST)
                return folderError(folder, "cannot make " + (walked / name).string() + ": " + std::strerror(errno));
            next.reset(::openat(current.get(), name.c_str(), kFolderFlags));
        }
        const int error = !next || ::fstat(next.get(), &info) != 0 ? errno : 0;
        walked /= name;
        if (error != 0) {
            const std::string why = error == ENOTDIR || error == ELOOP ? "a symbolic link or not a folder" : std::strerror(error);
            return folderError(folder, walked == folder ? why : walked.string() + ": " + why);
        }
        current = std::move(next);
    }
    const auto why = use == FolderUse::Private ? privateProblem(info) : folderChangeableByOthers(current.get(), info, false);
    if (why) return folderError(folder, *why);
    return TrustedFolder{std::move(current), folder};
}

}  // namespace

std::optional<std::string> folderChangeableByOthers(int fd, const struct stat& info, bool onTheWay) {
    if (!S_ISDIR(info.st_mode)) return std::string("not a folder");
    const uid_t self = ::geteuid();
    if (info.st_uid != self && info.st_uid != 0)
        return "owned by uid " + std::to_string(info.st_uid) + ", neither root nor this user";
    if (!(info.st_mode & (S_IWGRP | S_IWOTH))) return std::nullopt;
    // Only an entry's owner may rename or remove it there; the entry below is checked next.
    if (onTheWay && info.st_uid == 0 && (info.st_mode & S_ISVTX)) return std::nullopt;
    if (info.st_mode & S_IWOTH) return "writable by others (mode " + octal(info.st_mode) + ")";
    const std::string writable = "writable by its group, gid " + std::to_string(info.st_gid) + " (mode " + octal(info.st_mode) + ")";
    if (hasAccessList(fd)) return writable + ", with an access list";
    if (auto other = otherGroupMember(info.st_gid, self)) return writable + ", which has another member: " + *other;
    return std::nullopt;
}

Result<TrustedFolder> openTrustedFolder(const std::filesystem::path& folder, FolderUse use) {
    return walk(folder, use, std::nullopt);
}

Result<TrustedFolder> makeTrustedFolder(const std::filesystem::path& folder, FolderUse use, mode_t mode) {
    return walk(folder, use, mode);
}

Result<TrustedFolder> makeUniqueFolder(const TrustedFolder& in, std::string_view prefix) {
    static constexpr char kLetters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    for (int attempt = 0; attempt < 100; ++attempt) {
        unsigned char random[6];
        if (::getrandom(random, sizeof random, 0) != ssize_t(sizeof random)) return folderError(in.path, "no random name");
        std::string name(prefix);
        for (unsigned char byte : random) name += kLetters[byte % (sizeof kLetters - 1)];
        if (::mkdirat(in.fd(), name.c_str(), 0700) != 0) {
            if (errno == EEXIST) continue;
            return folderError(in.path, "cannot make a folder in it: " + std::string(std::strerror(errno)));
        }
        FileDescriptor made(::openat(in.fd(), name.c_str(), kFolderFlags));
        struct stat info{};
        if (!made || ::fstat(made.get(), &info) != 0) return folderError(in.path / name, std::strerror(errno));
        if (auto why = privateProblem(info)) return folderError(in.path / name, *why);
        return TrustedFolder{std::move(made), in.path / name};
    }
    return folderError(in.path, "no free name for a folder in it");
}

}  // namespace kl
