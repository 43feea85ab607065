// Service programs as root installs them, for tests of the daemon's services scan: a folder in a
// chain of root's folders that others cannot change, and the information list beside a program.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "daemon/model/PWRootInstalledPrograms.h"
#include "daemon/model/PWServicesScan.h"
#include "platform/ValuePlist.h"

namespace kl::test {

// Writes info as the information list beside executable (what the scan reads it offers).
inline void writeInfoList(const std::filesystem::path& executable, const Value& info) {
    auto data = valueToPlist(info, PlistFormat::Xml);
    ASSERT_TRUE(data.ok());
    std::ofstream(infoListPathForExecutable(executable), std::ios::binary)
        .write(reinterpret_cast<const char*>(data->data()), std::streamsize(data->size()));
}

// Wherever the tree was cloned and whoever built it: a fresh folder of root's under /run (root's,
// and others may not write there); removed at the end. Others may read and run what is in it.
struct RootProgramFolder {
    std::filesystem::path path;
    RootProgramFolder() {
        if (::geteuid() != 0) return;
        char pattern[] = "/run/kl-programs-XXXXXX";
        if (!::mkdtemp(pattern)) return;
        path = pattern;
        std::filesystem::permissions(path, std::filesystem::perms(0755));
    }
    ~RootProgramFolder() {
        std::error_code ignored;
        if (!path.empty()) std::filesystem::remove_all(path, ignored);
    }
    RootProgramFolder(const RootProgramFolder&) = delete;
    RootProgramFolder& operator=(const RootProgramFolder&) = delete;
    // Why the folder itself does not do (empty when it does).
    std::string unusable() const {
        if (path.empty()) return "needs root";
        const std::filesystem::path sleep = std::filesystem::canonical("/bin/sleep");
        return whyNotRootInstalled(sleep, sleep).empty() ? "" : "the system's programs are not root's here";
    }
    // A copy of from (sleep unless said) named name under sub (made with mode folderMode), owned by
    // owner, with mode.
    std::filesystem::path copy(const std::string& sub, const std::string& name, uid_t owner = 0,
                               std::filesystem::perms mode = std::filesystem::perms(0755),
                               std::filesystem::perms folderMode = std::filesystem::perms(0755), uid_t folderOwner = 0,
                               const std::filesystem::path& from = "/bin/sleep") const {
        std::filesystem::path folder = sub.empty() ? path : path / sub;
        std::filesystem::create_directories(folder);
        if (!sub.empty()) {
            std::filesystem::permissions(folder, folderMode);
            EXPECT_EQ(::chown(folder.c_str(), folderOwner, folderOwner), 0);
        }
        std::filesystem::path program = folder / name;
        std::filesystem::copy_file(from, program, std::filesystem::copy_options::overwrite_existing);
        EXPECT_EQ(::chown(program.c_str(), owner, owner), 0);
        std::filesystem::permissions(program, mode);
        return program;
    }
};

}  // namespace kl::test
