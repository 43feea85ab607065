#include "platform/PrivateFolder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace kl {

namespace {

struct Descriptor {
    int fd;
    ~Descriptor() {
        if (fd >= 0) ::close(fd);
    }
};

std::string octal(mode_t mode) {
    char text[8];
    std::snprintf(text, sizeof text, "%04o", unsigned(mode & 07777));
    return text;
}

// The folder above may be ours or root's; when others may write it, only with the sticky bit.
std::optional<std::string> parentProblem(int parent) {
    struct stat info{};
    if (::fstat(parent, &info) != 0) return std::string("cannot look at the folder above: ") + std::strerror(errno);
    if (info.st_uid != ::geteuid() && info.st_uid != 0)
        return "the folder above belongs to uid " + std::to_string(info.st_uid);
    if ((info.st_mode & (S_IWGRP | S_IWOTH)) && !(info.st_mode & S_ISVTX))
        return "the folder above is writable by others (mode " + octal(info.st_mode) + ")";
    return std::nullopt;
}

// "/a/b/" and "/a/./b" name the folder b.
std::filesystem::path plain(const std::filesystem::path& folder) {
    std::filesystem::path normal = folder.lexically_normal();
    return normal.has_filename() || normal == normal.root_path() ? normal : normal.parent_path();
}

Error folderError(const std::filesystem::path& folder, const std::string& why) {
    return Error::withDescription(kPrivateFolderErrorDomain, 1,
                                  "refusing the folder " + folder.string() + ": " + why);
}

}  // namespace

std::optional<std::string> privateFolderProblem(const std::filesystem::path& given) {
    const std::filesystem::path folder = plain(given);
    const std::filesystem::path above = folder.parent_path().empty() ? "." : folder.parent_path();
    Descriptor parent{::open(above.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
    if (parent.fd < 0) return std::string("cannot open the folder above: ") + std::strerror(errno);
    if (auto why = parentProblem(parent.fd)) return why;
    const std::string name = folder.filename().string();
    if (name.empty() || name == "." || name == "..") return std::string("not a plain folder name");
    Descriptor self{::openat(parent.fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)};
    if (self.fd < 0)
        return errno == ELOOP || errno == ENOTDIR ? std::string("a symbolic link or not a folder")
                                                  : std::string(std::strerror(errno));
    struct stat info{};
    if (::fstat(self.fd, &info) != 0) return std::string(std::strerror(errno));
    if (info.st_uid != ::geteuid()) return "owned by uid " + std::to_string(info.st_uid) + ", not ours";
    if (info.st_mode & 077) return "open to group or others (mode " + octal(info.st_mode) + ")";
    return std::nullopt;
}

Result<std::filesystem::path> ensurePrivateFolder(const std::filesystem::path& given) {
    if (given.empty() || !given.is_absolute()) return folderError(given, "not an absolute path");
    const std::filesystem::path folder = plain(given);
    // Each missing folder on the way is made ours and closed; one that is there already is taken
    // as it is, and the check below says whether the result can be trusted.
    std::filesystem::path made;
    for (const auto& part : folder) {
        made /= part;
        if (made == made.root_path()) continue;
        if (::mkdir(made.c_str(), 0700) != 0 && errno != EEXIST)
            return folderError(folder, "cannot make " + made.string() + ": " + std::strerror(errno));
    }
    if (auto why = privateFolderProblem(folder)) return folderError(folder, *why);
    return folder;
}

}  // namespace kl
