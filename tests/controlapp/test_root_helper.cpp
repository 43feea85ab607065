// The root helper program, run as root on a private system root (KL_ROOT), where no systemd runs.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "controlapp/KLTDaemonBlessing.h"
#include "controlapp/desktop/KLTLaunchServices.h"
#include "platform/Process.h"
#include "platform/InstalledPaths.h"
#include "platform/Paths.h"
#include "support/TestEnvironment.h"

namespace kl {
namespace {

std::string contents(const std::filesystem::path& file) {
    std::ifstream in(file);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// This machine's /etc/group with nobody in sudo, for a private mount over it.
std::string groupsWithNobodyInSudo() {
    std::istringstream lines(contents("/etc/group"));
    std::string groups, line;
    bool listed = false;
    while (std::getline(lines, line)) {
        if (line.rfind("sudo:", 0) == 0) {
            line += line.back() == ':' ? "nobody" : ",nobody";
            listed = true;
        }
        groups += line + "\n";
    }
    if (!listed) groups += "sudo:x:27:nobody\n";
    return groups;
}

class RootHelper : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "the helper only runs as root";
        bundle_ = test::makeTempDir("bundle");
        std::filesystem::create_directories(bundle_ / "libexec");
        writeInfo("com.kelvaro.portweaver.controlapp");
        std::ofstream(bundle_ / "libexec/com.kelvaro.portweaver.daemon") << "daemon program v2";
        target_ = paths::system(installed::kDaemonProgram);
        std::filesystem::remove(target_);
        std::filesystem::remove_all(paths::system("/opt/portweaver"));
        std::filesystem::remove_all(paths::system("/etc/xdg/autostart"));
        std::filesystem::create_directories(paths::system("/opt"));
    }
    void writeInfo(const std::string& identifier) {
        std::filesystem::remove(bundle_ / "Info.plist");
        std::ofstream(bundle_ / "Info.plist") << "<plist version=\"1.0\"><dict><key>CFBundleIdentifier</key><string>"
                                              << identifier << "</string></dict></plist>";
    }
    int helper(std::vector<std::string> args) {
        args.insert(args.begin(), KL_ROOT_HELPER_PATH);
        int status = runProgram(args);
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    static void chownTree(const std::filesystem::path& top, uid_t owner) {
        ASSERT_EQ(::lchown(top.c_str(), owner, owner), 0);
        for (const auto& entry : std::filesystem::recursive_directory_iterator(top))
            ASSERT_EQ(::lchown(entry.path().c_str(), owner, owner), 0) << entry.path();
    }
    // Files with a setuid or setgid bit under top.
    static std::vector<std::filesystem::path> setIdFiles(const std::filesystem::path& top) {
        std::vector<std::filesystem::path> found;
        std::error_code error;
        for (auto it = std::filesystem::recursive_directory_iterator(top, error); !error && it != std::filesystem::recursive_directory_iterator(); it.increment(error)) {
            struct stat status {};
            if (::lstat(it->path().c_str(), &status) == 0 && (status.st_mode & (S_ISUID | S_ISGID))) found.push_back(it->path());
        }
        return found;
    }
    static constexpr uid_t kNobody = 65534;

    std::filesystem::path bundle_, target_;
};

TEST_F(RootHelper, InstallsTheProgramAndTheUnits) {
    ASSERT_EQ(helper({"install-daemon", bundle_}), 0);
    EXPECT_EQ(contents(target_), "daemon program v2");
    struct stat status {};
    ASSERT_EQ(::stat(target_.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0755u);

    auto units = paths::system(installed::kSystemdUnitDir);
    std::string service = contents(units / installed::kDaemonServiceUnit);
    EXPECT_NE(service.find(std::string("ExecStart=") + installed::kDaemonProgram + "\n"), std::string::npos) << service;
    EXPECT_NE(service.find("Requires=com.kelvaro.portweaver.daemon.socket"), std::string::npos) << service;
    EXPECT_NE(contents(units / installed::kDaemonSocketUnit).find("ListenStream=/var/run/com.kelvaro.portweaver.controlapp"),
              std::string::npos);

    // An upgrade replaces the program in place.
    std::ofstream(bundle_ / "libexec/com.kelvaro.portweaver.daemon", std::ios::trunc) << "daemon program v3";
    ASSERT_EQ(helper({"install-daemon", bundle_}), 0);
    EXPECT_EQ(contents(target_), "daemon program v3");
}

TEST_F(RootHelper, InstalledUnitsPassSystemdsCheck) {
    if (!std::filesystem::exists("/usr/bin/systemd-analyze")) GTEST_SKIP() << "no systemd-analyze";
    ASSERT_EQ(helper({"install-daemon", bundle_}), 0);
    // The check wants the program where the unit says; here it lies under the private root, so a
    // copy of the units points there. Everything else (names, cross references) is checked as is.
    auto units = test::makeTempDir("units");
    const std::string execStart = std::string("ExecStart=") + installed::kDaemonProgram;
    for (const char* name : {installed::kDaemonServiceUnit, installed::kDaemonSocketUnit}) {
        std::string text = contents(paths::system(installed::kSystemdUnitDir) / name);
        if (auto at = text.find(execStart); at != std::string::npos)
            text.replace(at, execStart.size(), "ExecStart=" + target_.string());
        std::ofstream(units / name) << text;
    }
    ::setenv("SYSTEMD_UNIT_PATH", (units.string() + ":").c_str(), 1);
    int status = runProgram({"/usr/bin/systemd-analyze", "verify", "--man=no", (units / installed::kDaemonServiceUnit).string(),
                             (units / installed::kDaemonSocketUnit).string()});
    ::unsetenv("SYSTEMD_UNIT_PATH");
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
}

TEST_F(RootHelper, RefusesWhatIsNotTheAppsBundleOrNotARegularProgram) {
    struct Case {
        const char* what;
        std::function<void()> damage;
    };
    auto daemon = [&] { return bundle_ / "libexec/com.kelvaro.portweaver.daemon"; };
    auto elsewhere = test::makeTempDir("elsewhere");
    std::ofstream(elsewhere / "program") << "someone else's program";
    const Case cases[] = {
        {"no Info.plist", [&] { std::filesystem::remove(bundle_ / "Info.plist"); }},
        {"another identifier", [&] { writeInfo("org.example.other"); }},
        {"Info.plist is a link",
         [&] {
             std::filesystem::rename(bundle_ / "Info.plist", elsewhere / "Info.plist");
             std::filesystem::create_symlink(elsewhere / "Info.plist", bundle_ / "Info.plist");
         }},
        {"daemon is a link",
         [&] {
             std::filesystem::remove(daemon());
             std::filesystem::create_symlink(elsewhere / "program", daemon());
         }},
        {"daemon is a folder",
         [&] {
             std::filesystem::remove(daemon());
             std::filesystem::create_directory(daemon());
         }},
        {"no daemon", [&] { std::filesystem::remove(daemon()); }},
        {"daemon is a FIFO",
         [&] {
             std::filesystem::remove(daemon());
             ASSERT_EQ(::mkfifo(daemon().c_str(), 0755), 0);
         }},
        {"the bundle is nobody's", [&] { chownTree(bundle_, kNobody); }},
        {"the daemon is nobody's", [&] { ASSERT_EQ(::chown(daemon().c_str(), kNobody, kNobody), 0); }},
        {"libexec is writable by all", [&] { std::filesystem::permissions(bundle_ / "libexec", std::filesystem::perms::all); }},
        {"the daemon is writable by its group",
         [&] { ASSERT_EQ(::chmod(daemon().c_str(), 0775), 0); }},
        {"a folder above the bundle is writable by all",
         [&] {
             auto above = bundle_.parent_path() / (bundle_.filename().string() + "-open");
             std::filesystem::create_directory(above);
             ::chmod(above.c_str(), 0777);
             std::filesystem::rename(bundle_, above / "bundle");
             bundle_ = above / "bundle";
         }},
        {"libexec is a link",
         [&] {
             std::filesystem::rename(bundle_ / "libexec", elsewhere / "libexec");
             std::filesystem::create_symlink(elsewhere / "libexec", bundle_ / "libexec");
         }},
        {"the daemon is a hard link to root's private file",
         [&] {
             std::filesystem::remove(daemon());
             const auto secret = elsewhere / "secret";
             std::ofstream(secret) << "root only";
             ASSERT_EQ(::chmod(secret.c_str(), 0600), 0);
             ASSERT_EQ(::link(secret.c_str(), daemon().c_str()), 0);
         }},
    };
    for (const auto& c : cases) {
        SetUp();
        c.damage();
        EXPECT_EQ(helper({"install-daemon", bundle_}), 4) << c.what;
        EXPECT_FALSE(std::filesystem::exists(target_)) << c.what;
    }
    EXPECT_EQ(helper({"install-daemon", elsewhere / "missing"}), 4);

    // The path itself: relative, through a link, or with "..".
    SetUp();
    const auto link = elsewhere / "bundle-link";
    std::filesystem::create_symlink(bundle_, link);
    const auto relative = bundle_.lexically_relative(std::filesystem::current_path());
    ASSERT_TRUE(relative.is_relative() && std::filesystem::is_directory(relative));
    for (const std::filesystem::path& path : {link, relative, bundle_ / "libexec/.."}) {
        EXPECT_EQ(helper({"install-daemon", path}), 4) << path;
        EXPECT_FALSE(std::filesystem::exists(target_)) << path;
    }
    // A caller named by pkexec is trusted only when an administrator: nobody is not.
    chownTree(bundle_, kNobody);
    ::setenv("PKEXEC_UID", "65534", 1);
    EXPECT_EQ(helper({"install-daemon", bundle_}), 4);
    ::unsetenv("PKEXEC_UID");
}

TEST_F(RootHelper, TakesTheBundleOfTheAdministratorWhoAsked) {
    if (!std::filesystem::exists("/usr/bin/unshare")) GTEST_SKIP() << "no unshare";
    // nobody is an administrator for these runs only: a private /etc/group lists them in sudo.
    const auto groupFile = test::makeTempDir("etc") / "group";
    std::ofstream(groupFile) << groupsWithNobodyInSudo();
    auto askedBy = [&](const std::string& uid) {
        int status = runProgram({"/usr/bin/unshare", "--mount", "--propagation", "private", "/bin/sh", "-c",
                                 "mount --bind \"$0\" /etc/group && PKEXEC_UID=$1 exec \"$2\" install-daemon \"$3\"",
                                 groupFile.string(), uid, KL_ROOT_HELPER_PATH, bundle_.string()});
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    };
    chownTree(bundle_, kNobody);
    EXPECT_EQ(askedBy("12345"), 4) << "another user's bundle";
    EXPECT_FALSE(std::filesystem::exists(target_));
    ASSERT_EQ(askedBy("65534"), 0) << "the asking administrator's own bundle";
    EXPECT_EQ(contents(target_), "daemon program v2");
}

TEST_F(RootHelper, TakesOnlyItsFixedVerbs) {
    EXPECT_EQ(helper({}), 2);
    EXPECT_EQ(helper({"remove-everything"}), 2);
    EXPECT_EQ(helper({"install-daemon"}), 2);
    EXPECT_EQ(helper({"install-daemon", bundle_, "extra"}), 2);
    EXPECT_EQ(helper({"install-daemon", bundle_.string() + "; touch /tmp/x"}), 4) << "argv is never a shell line";
    EXPECT_EQ(helper({"start-daemon"}), 1) << "nothing installed yet";
    EXPECT_FALSE(std::filesystem::exists(target_));
}

TEST_F(RootHelper, RefusesAnUnprivilegedCaller) {
    EXPECT_EQ(runProgram({"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", KL_ROOT_HELPER_PATH,
                          "install-daemon", bundle_}) >> 8,
              3);
    EXPECT_FALSE(std::filesystem::exists(target_));
}

TEST_F(RootHelper, GlobalLoginItemsOnlyForTheInstalledBundlesPrograms) {
    ASSERT_EQ(helper({"move-bundle", bundle_}), 0);
    const auto installed = paths::system("/opt/portweaver");
    const auto program = installed / "libexec/com.kelvaro.portweaver.daemon";
    const auto folder = paths::system("/etc/xdg/autostart");
    ASSERT_EQ(helper({"add-login-item", program}), 0);
    auto entries = KLTLaunchServices::listEntries(folder);
    ASSERT_TRUE(entries && entries->size() == 1);
    EXPECT_EQ(entries->begin()->second, program.string());

    // Programs of any other bundle, even the app's own copy elsewhere, or reached through a link.
    auto stranger = test::makeTempDir("stranger");
    std::ofstream(stranger / "Info.plist") << "<plist version=\"1.0\"><dict/></plist>";
    std::filesystem::create_directories(stranger / "bin");
    std::ofstream(stranger / "bin/tool") << "x";
    std::filesystem::create_symlink("/usr/bin", installed / "bin");
    for (const std::filesystem::path& refused :
         {stranger / "bin/tool", std::filesystem::path("relative/bin/tool"), bundle_ / "libexec/com.kelvaro.portweaver.daemon",
          installed / "bin/sh", installed / "bin/../libexec/com.kelvaro.portweaver.daemon", installed / "Info.plist"})
        EXPECT_EQ(helper({"add-login-item", refused}), 4) << refused;
    EXPECT_EQ(KLTLaunchServices::listEntries(folder)->size(), 1u);

    ASSERT_EQ(helper({"remove-login-item", program}), 0);
    EXPECT_TRUE(KLTLaunchServices::listEntries(folder)->empty());
}

TEST_F(RootHelper, NoGlobalLoginItemForABundleOfAnotherUser) {
    // The app's bundle owned by nobody, in a temporary folder and in the installed place.
    chownTree(bundle_, kNobody);
    EXPECT_EQ(helper({"add-login-item", bundle_ / "libexec/com.kelvaro.portweaver.daemon"}), 4);
    const auto installed = paths::system("/opt/portweaver");
    std::filesystem::create_directories(installed.parent_path());
    std::filesystem::rename(bundle_, installed);
    EXPECT_EQ(helper({"add-login-item", installed / "libexec/com.kelvaro.portweaver.daemon"}), 4);
    chownTree(installed, 0);
    ::chown((installed / "libexec/com.kelvaro.portweaver.daemon").c_str(), kNobody, kNobody);
    EXPECT_EQ(helper({"add-login-item", installed / "libexec/com.kelvaro.portweaver.daemon"}), 4) << "the program is nobody's";
    EXPECT_TRUE(KLTLaunchServices::listEntries(paths::system("/etc/xdg/autostart"))->empty());
}

TEST_F(RootHelper, RemovesOnlyItsOwnGlobalLoginItems) {
    ASSERT_EQ(helper({"move-bundle", bundle_}), 0);
    const auto program = paths::system("/opt/portweaver") / "libexec/com.kelvaro.portweaver.daemon";
    const auto folder = paths::system("/etc/xdg/autostart");
    ASSERT_EQ(helper({"add-login-item", program}), 0);
    auto vendorEntry = [&](const std::string& name, const std::string& exec) {
        std::ofstream(folder / name) << "[Desktop Entry]\nType=Application\nName=Vendor\nExec=" << exec << "\n";
        return folder / name;
    };
    const auto vendorTool = vendorEntry("vendor-tool.desktop", "/usr/bin/vendor-tool --start");
    const auto lookalike = vendorEntry("vendor-lookalike.desktop", program.string());

    EXPECT_EQ(helper({"remove-login-item", "/usr/bin/vendor-tool"}), 4);
    EXPECT_TRUE(std::filesystem::exists(vendorTool));
    EXPECT_EQ(helper({"remove-login-item", program}), 0);
    EXPECT_TRUE(std::filesystem::exists(lookalike)) << "another vendor's entry for the same program stays";
    EXPECT_EQ(KLTLaunchServices::listEntries(folder)->size(), 2u) << "ours is gone";
}

TEST_F(RootHelper, MovesOnlyMarkedBundlesOverAnOlderCopy) {
    const auto destination = paths::system("/opt/portweaver");
    std::filesystem::remove_all(destination);
    std::filesystem::create_directories(destination);
    std::ofstream(destination / "someone-elses") << "keep";
    EXPECT_EQ(helper({"move-bundle", bundle_}), 4) << "an unmarked folder is in the way";
    EXPECT_TRUE(std::filesystem::exists(destination / "someone-elses"));

    std::filesystem::remove_all(destination);
    ASSERT_EQ(helper({"move-bundle", bundle_}), 0);
    EXPECT_EQ(contents(destination / "libexec/com.kelvaro.portweaver.daemon"), "daemon program v2");
    std::ofstream(bundle_ / "libexec/com.kelvaro.portweaver.daemon", std::ios::trunc) << "daemon program v3";
    ASSERT_EQ(helper({"move-bundle", bundle_}), 0) << "an older copy of the app is replaced";
    EXPECT_EQ(contents(destination / "libexec/com.kelvaro.portweaver.daemon"), "daemon program v3");
    EXPECT_FALSE(std::filesystem::exists(destination / "PortWeaver")) << "replaced, not nested";

    writeInfo("com.example.other");
    EXPECT_EQ(helper({"move-bundle", bundle_}), 4);
    EXPECT_EQ(helper({"install-package", bundle_ / "Info.plist"}), 4) << "not a package";
}

TEST_F(RootHelper, MovedCopiesAreRootsWithoutSetIdBitsOrWriteForOthers) {
    const auto destination = paths::system("/opt/portweaver");
    const auto shell = bundle_ / "libexec/sh";
    std::filesystem::copy_file("/bin/sh", shell);
    ASSERT_EQ(::chmod(shell.c_str(), 04755), 0);
    std::ofstream(bundle_ / "libexec/group-tool") << "x";
    ASSERT_EQ(::chmod((bundle_ / "libexec/group-tool").c_str(), 02711), 0);
    ASSERT_EQ(::chmod((bundle_ / "libexec").c_str(), 0700), 0);
    std::filesystem::create_symlink("/usr/bin", bundle_ / "bin");

    ASSERT_EQ(helper({"move-bundle", bundle_}), 0);
    struct Expected {
        const char* name;
        mode_t mode;
    };
    for (auto [name, mode] : {Expected{"libexec/sh", 0755}, Expected{"libexec/group-tool", 0711}, Expected{"libexec", 0700},
                              Expected{"libexec/com.kelvaro.portweaver.daemon", 0644}, Expected{"", 0755}}) {
        struct stat status {};
        ASSERT_EQ(::lstat((destination / name).c_str(), &status), 0) << name;
        EXPECT_EQ(status.st_mode & 07777, mode) << name;
        EXPECT_EQ(status.st_uid, 0u) << name;
        EXPECT_EQ(status.st_gid, 0u) << name;
    }
    EXPECT_EQ(std::filesystem::read_symlink(destination / "bin"), "/usr/bin") << "a link stays a link";
    EXPECT_EQ(contents(destination / "libexec/sh"), contents("/bin/sh"));
}

TEST_F(RootHelper, RefusesToMoveWhatAnotherUserCouldHavePlanted) {
    const auto destination = paths::system("/opt/portweaver");
    auto shell = [&] { return bundle_ / "libexec/sh"; };
    struct Case {
        const char* what;
        std::function<void()> plant;
    };
    const Case cases[] = {
        {"nobody's bundle with a setuid shell",
         [&] {
             std::filesystem::copy_file("/bin/sh", shell());
             chownTree(bundle_, kNobody);
             ASSERT_EQ(::chmod(shell().c_str(), 04755), 0);
         }},
        {"nobody's setuid shell in root's bundle",
         [&] {
             std::filesystem::copy_file("/bin/sh", shell());
             ASSERT_EQ(::chown(shell().c_str(), kNobody, kNobody), 0);
             ASSERT_EQ(::chmod(shell().c_str(), 04755), 0);
         }},
        {"libexec writable by all", [&] { ASSERT_EQ(::chmod((bundle_ / "libexec").c_str(), 0777), 0); }},
        {"a FIFO", [&] { ASSERT_EQ(::mkfifo((bundle_ / "libexec/fifo").c_str(), 0644), 0); }},
        {"a hard link to root's private file",
         [&] {
             const auto secret = test::makeTempDir("secret") / "secret";
             std::ofstream(secret) << "root only";
             ASSERT_EQ(::chmod(secret.c_str(), 0600), 0);
             ASSERT_EQ(::link(secret.c_str(), (bundle_ / "libexec/secret").c_str()), 0);
         }},
    };
    for (const auto& c : cases) {
        SetUp();
        c.plant();
        EXPECT_EQ(helper({"move-bundle", bundle_}), 4) << c.what;
        EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(destination))) << c.what;
        EXPECT_EQ(setIdFiles(destination.parent_path()), std::vector<std::filesystem::path>{}) << c.what;
        // Nothing left beside it either.
        EXPECT_TRUE(std::filesystem::is_empty(destination.parent_path())) << c.what;
    }
}

// A package with nothing in it but its control file.
std::filesystem::path buildPackage(const std::string& name, const std::string& extraFields) {
    auto folder = test::makeTempDir("package");
    std::filesystem::create_directories(folder / "tree/DEBIAN");
    std::ofstream(folder / "tree/DEBIAN/control") << "Package: " << name << "\nVersion: 1.0\nArchitecture: all\n"
                                                  << "Maintainer: Test <test@example.invalid>\n" << extraFields
                                                  << "Description: a package for the root helper's test\n";
    const auto file = folder / (name + ".deb");
    EXPECT_EQ(runProgram({"dpkg-deb", "--root-owner-group", "-Zgzip", "--build", (folder / "tree").string(), file.string()}), 0);
    return file;
}

bool packageKnown(const std::string& name) {
    return runProgram({"/bin/sh", "-c", "dpkg-query -W -f='${Status}' " + name + " 2>/dev/null | grep -qv not-installed"}) == 0;
}

TEST_F(RootHelper, InstallsOnlyItsOwnPackage) {
    if (!std::filesystem::exists("/usr/bin/dpkg-deb")) GTEST_SKIP() << "no dpkg-deb";
    const std::string other = "kl-test-other-package";
    const auto otherPackage = buildPackage(other, "");
    EXPECT_EQ(helper({"install-package", otherPackage}), 4);
    const bool installed = packageKnown(other);
    if (installed) runProgram({"dpkg", "--purge", other});
    EXPECT_FALSE(installed) << "another package was installed";

    // Ours passes the check and reaches dpkg, which stops at a pre-dependency nobody has, before
    // unpacking anything.
    if (!packageKnown("portweaver")) {
        const auto ours = buildPackage("portweaver", "Pre-Depends: kl-test-missing-dependency\n");
        EXPECT_EQ(helper({"install-package", ours}), 1);
        EXPECT_FALSE(packageKnown("portweaver"));
        runProgram({"dpkg", "--purge", "portweaver"});  // forgets the selection dpkg made
    }

    const auto fifo = test::makeTempDir("fifo") / "package.deb";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
    const auto link = fifo.parent_path() / "link.deb";
    std::filesystem::create_symlink(otherPackage, link);
    for (const auto& refused : {fifo, link, otherPackage.parent_path() / "tree/DEBIAN/control"})
        EXPECT_EQ(helper({"install-package", refused}), 4) << refused;
}

TEST_F(RootHelper, RefusesAPackageAnotherUserCouldHaveWrittenOrSwapped) {
    if (!std::filesystem::exists("/usr/bin/dpkg-deb")) GTEST_SKIP() << "no dpkg-deb";
    if (packageKnown("portweaver")) GTEST_SKIP() << "this machine has the package installed";
    // A package that passes reaches dpkg, which stops at a pre-dependency nobody has (status 1)
    // before unpacking anything; a refused one never gets there (status 4).
    std::filesystem::path package;
    auto inFolderOf = [&](uid_t owner, mode_t mode) {
        const auto above = test::makeTempDir("above");
        std::filesystem::rename(package.parent_path(), above / "package");
        package = above / "package" / package.filename();
        ASSERT_EQ(::chown(above.c_str(), owner, owner), 0);
        ASSERT_EQ(::chmod(above.c_str(), mode), 0);
    };
    struct Case {
        const char* what;
        std::function<void()> plant;
        int status;
    };
    const Case cases[] = {
        {"root's, in root's folders", [] {}, 1},
        {"root's, in a sticky folder of root's everyone may write (as /tmp)", [&] { inFolderOf(0, 01777); }, 1},
        {"nobody's package", [&] { ASSERT_EQ(::chown(package.c_str(), kNobody, kNobody), 0); }, 4},
        {"a package its group may write", [&] { ASSERT_EQ(::chmod(package.c_str(), 0664), 0); }, 4},
        {"in a folder of nobody's",
         [&] { ASSERT_EQ(::chown(package.parent_path().c_str(), kNobody, kNobody), 0); }, 4},
        {"in a folder everyone may write", [&] { ASSERT_EQ(::chmod(package.parent_path().c_str(), 0777), 0); }, 4},
        {"under a folder everyone may write", [&] { inFolderOf(0, 0777); }, 4},
        {"under a sticky folder of nobody's", [&] { inFolderOf(kNobody, 01777); }, 4},
    };
    for (const auto& c : cases) {
        package = buildPackage("portweaver", "Pre-Depends: kl-test-missing-dependency\n");
        c.plant();
        EXPECT_EQ(helper({"install-package", package}), c.status) << c.what;
        EXPECT_FALSE(packageKnown("portweaver")) << c.what;
        runProgram({"dpkg", "--purge", "portweaver"});  // forgets the selection dpkg made
    }
}

TEST_F(RootHelper, InstallsThePackageOfTheAdministratorWhoAsked) {
    for (const char* tool : {"/usr/bin/unshare", "/usr/bin/dpkg-deb", "/usr/bin/dpkg-query"})
        if (!std::filesystem::exists(tool)) GTEST_SKIP() << "no " << tool;
    // Each run on a private mount: nobody is an administrator there (a private /etc/group lists
    // them in sudo), and dpkg's database and log lie in an overlay over /var that goes with it.
    const auto sandbox = test::makeTempDir("sandbox");
    std::ofstream(sandbox / "group") << groupsWithNobodyInSudo();
    const auto package = buildPackage("portweaver", "");
    ASSERT_EQ(::chown(package.c_str(), kNobody, kNobody), 0);
    auto askedBy = [&](const std::string& uid) {
        std::filesystem::remove_all(sandbox / "upper");
        std::filesystem::remove_all(sandbox / "work");
        std::filesystem::create_directories(sandbox / "upper");
        std::filesystem::create_directories(sandbox / "work");
        const std::string script =
            "mount --bind \"$0/group\" /etc/group && "
            "mount -t overlay overlay -o \"lowerdir=/var,upperdir=$0/upper,workdir=$0/work\" /var || exit 9; "
            "PKEXEC_UID=$1 \"$2\" install-package \"$3\"; status=$?; "
            "dpkg-query -W -f='${Status}' portweaver 2>/dev/null | grep -q 'install ok installed' && exit $((status + 100)); "
            "exit $status";
        int status = runProgram({"/usr/bin/unshare", "--mount", "--propagation", "private", "/bin/sh", "-c", script,
                                 sandbox.string(), uid, KL_ROOT_HELPER_PATH, package.string()});
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    };
    EXPECT_EQ(askedBy("12345"), 4) << "another user's package, not installed";
    EXPECT_EQ(askedBy("65534"), 100) << "the asking administrator's own package, installed";
    EXPECT_FALSE(packageKnown("portweaver")) << "installed only in the sandbox";
}

TEST(RootHelperCommand, UsesPkexecUnlessRoot) {
    EXPECT_EQ(rootHelperCommand("/opt/PortWeaver", false),
              (std::vector<std::string>{"pkexec", "/opt/PortWeaver/libexec/portweaver-root-helper", "install-daemon",
                                        "/opt/PortWeaver"}));
    EXPECT_EQ(rootHelperCommand("/opt/PortWeaver", true).front(), "/opt/PortWeaver/libexec/portweaver-root-helper");
}

}  // namespace
}  // namespace kl
