#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "daemon/model/PWRootInstalledPrograms.h"
#include "daemon/model/PWServicesManager.h"
#include "daemon/model/PWServicesScan.h"
#include "foundation/KLTButler.h"
#include "foundation/KLTLogging.h"
#include "foundation/KLTUserNotificationManager.h"
#include "platform/ValuePlist.h"
#include "support/RootProgramFolder.h"
#include "support/TestEnvironment.h"

extern char** environ;

namespace kl {
namespace {

namespace fs = std::filesystem;
using Strings = std::vector<std::string>;

using test::writeInfoList;

// A /proc of our own: <pid>/exe links naming whatever executable a test wants.
struct FakeProc {
    fs::path root = test::makeTempDir("proc");
    void add(uint64_t pid, const fs::path& executable) {
        fs::create_directories(root / std::to_string(pid));
        fs::create_symlink(executable, root / std::to_string(pid) / "exe");
    }
    void remove(uint64_t pid) { fs::remove_all(root / std::to_string(pid)); }
};

// Collects what the manager announces, in order.
struct Announcements {
    std::vector<std::pair<std::string, std::vector<PWRunningService>>> events;
    explicit Announcements(PWServicesManager& manager) {
        manager.addedServices.connect([this](const auto& s) { events.push_back({"added", s}); });
        manager.removedServices.connect([this](const auto& s) { events.push_back({"removed", s}); });
    }
};

std::shared_ptr<PWServicesManager> managerFor(const FakeProc& proc) {
    return PWServicesManager::create({proc.root, test::makeTempDir("archive") / kPWHostItemArchiveFileName, "own"});
}

Strings names(const std::vector<PWRunningService>& services) {
    Strings out;
    for (const auto& s : services) out.push_back(s.serviceName);
    return out;
}

const Strings kBuiltIns = {
    "com.kelvaro.portweaver.service.afpovertcp", "com.kelvaro.portweaver.service.smb",
    "com.kelvaro.portweaver.service.daap",       "com.kelvaro.portweaver.service.home-sharing",
    "com.kelvaro.portweaver.service.ssh",        "com.kelvaro.portweaver.service.ftp",
    "com.kelvaro.portweaver.service.rfb",        "com.kelvaro.portweaver.service.echo",
};

TEST(ServicesScan, FirstScanAnnouncesTheBuiltInsAndLaterScansNothing) {
    FakeProc proc;
    proc.add(1, "/sbin/init");
    auto manager = managerFor(proc);
    Announcements seen(*manager);
    manager->servicesUpdateTimerFired();
    ASSERT_EQ(seen.events.size(), 1u);
    EXPECT_EQ(seen.events[0].first, "added");
    EXPECT_EQ(names(seen.events[0].second), kBuiltIns);
    const auto& ssh = seen.events[0].second[4];
    EXPECT_EQ(ssh.toValue(), Value(Dictionary{{"serviceName", "com.kelvaro.portweaver.service.ssh"},
                                              {"servicePath", "path"},
                                              {"serviceVersion", "1.0"},
                                              {"serviceNames", Array{"_ssh._tcp"}},
                                              {"pid", 0u}}));
    manager->servicesUpdateTimerFired();
    manager->servicesUpdateTimerFired();
    EXPECT_EQ(seen.events.size(), 1u);
}

TEST(ServicesScan, RestartUnderANewPidIsOneAdditionThenOneRemoval) {
    FakeProc proc;
    const fs::path program = "/opt/pw/com.kelvaro.portweaver.service.deskgate";
    proc.add(100, program);
    auto manager = managerFor(proc);
    manager->servicesUpdateTimerFired();
    EXPECT_EQ(manager->offeredServiceNames(),
              (Strings{"_afpovertcp._tcp", "_daap._tcp", "_echo._tcp", "_ftp._tcp", "_home-sharing._tcp", "_rfb._tcp",
                       "_smb._tcp", "_ssh._tcp"}));
    Announcements seen(*manager);
    proc.remove(100);
    proc.add(200, program);
    manager->servicesUpdateTimerFired();
    ASSERT_EQ(seen.events.size(), 2u);
    EXPECT_EQ(seen.events[0].first, "added");
    ASSERT_EQ(seen.events[0].second.size(), 1u);
    EXPECT_EQ(seen.events[0].second[0].pid, 200u);
    EXPECT_EQ(seen.events[1].first, "removed");
    ASSERT_EQ(seen.events[1].second.size(), 1u);
    EXPECT_EQ(seen.events[1].second[0].pid, 100u);
}

TEST(ServicesScan, RecordEqualityIsNamePathAndPid) {
    PWRunningService base{"com.kelvaro.portweaver.service.a", "/x/a", "1 (2)", {"_a._tcp"}, false, 5};
    struct Case {
        const char* what;
        PWRunningService other;
        bool equal;
    } cases[] = {
        {"same", base, true},
        {"other version and types", {base.serviceName, base.servicePath, "9 (9)", {}, true, 5}, true},
        {"pid equal in 32 bits", {base.serviceName, base.servicePath, "", {}, false, (1ull << 32) + 5}, true},
        {"other pid", {base.serviceName, base.servicePath, "", {}, false, 6}, false},
        {"other path", {base.serviceName, "/y/a", "", {}, false, 5}, false},
        {"other name", {"com.kelvaro.portweaver.service.b", base.servicePath, "", {}, false, 5}, false},
    };
    for (const auto& c : cases) EXPECT_EQ(base.isEqualToService(c.other), c.equal) << c.what;
}

TEST(ServicesScan, InformationListsOfServicePrograms) {
    fs::path dir = test::makeTempDir("programs");
    FakeProc proc;
    auto program = [&](uint64_t pid, const std::string& shortName, std::optional<Dictionary> info) {
        fs::path exe = dir / (std::string(kPWServiceProgramPrefix) + shortName);
        if (info) writeInfoList(exe, Value(*info));
        proc.add(pid, exe);
        return exe;
    };
    program(10, "full", Dictionary{{"PortweaverServices", "_a._tcp, _b._udp"},
                                   {"PWSRequiresUniversalAccess", true},
                                   {"CFBundleShortVersionString", "2.1"},
                                   {"CFBundleVersion", "310"}});
    program(11, "notypes", Dictionary{{"CFBundleShortVersionString", "2.1"}});
    program(12, "stringaccess", Dictionary{{"PortweaverServices", "_c._tcp"}, {"PWSRequiresUniversalAccess", "YES"}});
    program(13, "nolist", std::nullopt);
    fs::path replaced = program(14, "replaced", Dictionary{{"PortweaverServices", "_d._tcp"}});
    proc.remove(14);
    proc.add(14, replaced.string() + " (deleted)");
    proc.add(15, dir / "com.kelvaro.portweaver.daemon");
    proc.add(16, dir / "not.com.kelvaro.portweaver.service.x");
    fs::create_directories(proc.root / "17");  // a process whose executable cannot be read
    fs::create_directories(proc.root / "self");

    auto services = scanRunningServices(proc.root);
    ASSERT_EQ(services.size(), 5u + 8u);
    std::map<uint64_t, PWRunningService> byPid;
    for (const auto& s : services)
        if (s.pid) byPid[s.pid] = s;
    ASSERT_EQ(byPid.size(), 5u);

    EXPECT_EQ(byPid[10].serviceVersion, "2.1 (310)");
    EXPECT_EQ(byPid[10].serviceNames, (Strings{"_a._tcp", " _b._udp"}));  // split as written
    EXPECT_EQ(byPid[10].requiresUniversalAccess, true);
    EXPECT_EQ(byPid[10].servicePath, (dir / "com.kelvaro.portweaver.service.full").string());
    EXPECT_EQ(byPid[11].serviceNames, Strings{});
    EXPECT_EQ(byPid[11].serviceVersion, "");
    EXPECT_EQ(byPid[12].requiresUniversalAccess, false);
    EXPECT_EQ(byPid[12].serviceNames, Strings{"_c._tcp"});
    EXPECT_EQ(byPid[13].serviceNames, Strings{});
    EXPECT_EQ(byPid[13].requiresUniversalAccess, false);
    EXPECT_EQ(byPid[14].servicePath, replaced.string());
    EXPECT_EQ(byPid[14].serviceNames, Strings{"_d._tcp"});
}

TEST(ServicesScan, ReadsEveryProcessHoweverMany) {
    FakeProc proc;
    for (uint64_t pid = 1; pid <= 3000; ++pid) proc.add(pid, "/usr/bin/sleep");
    proc.add(40000, "/opt/pw/com.kelvaro.portweaver.service.last");
    auto services = scanRunningServices(proc.root);
    ASSERT_EQ(services.size(), 9u);
    EXPECT_EQ(services[0].pid, 40000u);
}

TEST(ServicesScan, FindsARealServiceProgramAmongAllProcesses) {
    fs::path exe = test::makeTempDir("installed") / (std::string(kPWServiceProgramPrefix) + "fixture");
    fs::copy_file("/bin/sleep", exe);
    fs::permissions(exe, fs::perms::owner_all);
    writeInfoList(exe, Value(Dictionary{{"PortweaverServices", "_fixture._tcp"}, {"CFBundleShortVersionString", "1.2"},
                                        {"CFBundleVersion", "7"}}));
    std::string path = exe.string();
    char arg1[] = "30";
    char* argv[] = {path.data(), arg1, nullptr};
    pid_t pid = 0;
    ASSERT_EQ(::posix_spawn(&pid, path.c_str(), nullptr, nullptr, argv, environ), 0);

    std::optional<PWRunningService> found;
    test::waitFor([&] {
        for (const auto& s : scanRunningServices())
            if (s.pid == uint64_t(pid)) found = s;
        return found.has_value();
    }, std::chrono::seconds(5));
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);

    ASSERT_TRUE(found);
    EXPECT_EQ(found->serviceName, "com.kelvaro.portweaver.service.fixture");
    EXPECT_EQ(found->servicePath, path);
    EXPECT_EQ(found->serviceVersion, "1.2 (7)");
    EXPECT_EQ(found->serviceNames, Strings{"_fixture._tcp"});
}

TEST(ServicesScan, ReportingScansOnTheLoopEverySevenSeconds) {
    FakeProc proc;
    auto manager = managerFor(proc);
    MainLoop loop;
    Announcements seen(*manager);
    auto start = Clock::now();
    manager->beginReportingServicesAvailability(loop);
    manager->beginReportingServicesAvailability(loop);  // no second timer
    EXPECT_TRUE(manager->isReporting());
    ASSERT_TRUE(loop.runUntil([&] { return !seen.events.empty(); }, std::chrono::seconds(10)));
    EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(6900));
    EXPECT_EQ(seen.events.size(), 1u);
    EXPECT_EQ(manager->availableServices().size(), 8u);
    manager->endReportingServicesAvailability();
    EXPECT_FALSE(manager->isReporting());
}

// Which service programs the daemon counts: only the file root installed, found through the
// process, not by its name.

constexpr uid_t kNobody = 65534;

using test::RootProgramFolder;

// Starts args[0] with the arguments; its pid.
pid_t spawnProgram(std::vector<std::string> args) {
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    EXPECT_EQ(::posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ), 0);
    return pid;
}

TEST(RootInstalledPrograms, OnlyRootsFileInRootsFoldersCounts) {
    RootProgramFolder programs;
    if (auto why = programs.unusable(); !why.empty()) GTEST_SKIP() << why;
    const std::string name = std::string(kPWServiceProgramPrefix) + "deskgate";
    const fs::path outsideTmp = test::makeTempDir("tmp-program") / name;
    fs::copy_file("/bin/sleep", outsideTmp);
    fs::permissions(outsideTmp, fs::perms(0755));
    // Replaced at its path since it started: the process runs "<name> (deleted)".
    const fs::path replaced = programs.copy("replaced", name);
    const fs::path oldFile = programs.copy("replaced", name + " (deleted)");
    struct Case {
        const char* what;
        fs::path runs;      // the file the process runs
        std::string path;   // its path as /proc gives it
        bool counts;
    } cases[] = {
        {"root's program in root's folders", programs.copy("", name), {}, true},
        {"the build's screen service, installed",
         programs.copy("libexec", name, 0, fs::perms(0755), fs::perms(0755), 0, KL_DESKGATE_PROGRAM), {}, true},
        {"nobody's copy", programs.copy("", name + "-nobody", kNobody), {}, false},
        {"group may write it", programs.copy("", name + "-group", 0, fs::perms(0775)), {}, false},
        {"others may write it", programs.copy("", name + "-others", 0, fs::perms(0757)), {}, false},
        {"in nobody's folder", programs.copy("nobodys", name, 0, fs::perms(0755), fs::perms(0755), kNobody), {}, false},
        {"in a folder others may write", programs.copy("open", name, 0, fs::perms(0755), fs::perms(0777)), {}, false},
        {"under the shared temporary folder", outsideTmp, {}, false},
        {"replaced since it started", oldFile, replaced.string(), false},
        {"not a regular file", programs.path, {}, false},
    };
    for (const auto& c : cases) {
        FakeProc proc;
        proc.add(1, c.runs);
        const std::string path = c.path.empty() ? c.runs.string() : c.path;
        EXPECT_EQ(whyNotRootInstalled(proc.root / "1/exe", path).empty(), c.counts) << c.what;
    }
}

// As a local user would try it: nobody runs a copy of a program under the screen service's name
// from a folder of their own. The daemon's scan leaves it out (logged once), and counts root's
// program running beside it.
TEST(RootInstalledPrograms, TheDaemonsScanSkipsAnotherUsersCopyOfAServiceProgram) {
    RootProgramFolder programs;
    if (auto why = programs.unusable(); !why.empty()) GTEST_SKIP() << why;
    const fs::path real = programs.copy("", std::string(kPWServiceProgramPrefix) + "fixture");
    writeInfoList(real, Value(Dictionary{{"PortweaverServices", "_fixture._tcp"}}));
    const fs::path fake = programs.copy("attacker", std::string(kPWServiceProgramPrefix) + "deskgate", kNobody,
                                        fs::perms(0755), fs::perms(0755), kNobody);
    // A type of its own: a real screen service that another test runs as root may offer the usual one.
    writeInfoList(fake, Value(Dictionary{{"PortweaverServices", "_copiedscreen._tcp"}}));
    ASSERT_EQ(::chown(infoListPathForExecutable(fake).c_str(), kNobody, kNobody), 0);

    const pid_t rootPid = spawnProgram({real.string(), "30"});
    const pid_t nobodyPid = spawnProgram({"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                                   fake.string(), "30"});
    PWServicesManager::Options options;
    options.archivePath = test::makeTempDir("archive") / kPWHostItemArchiveFileName;
    options.machineID = "own";
    options.rootInstalledProgramsOnly = true;
    auto manager = PWServicesManager::create(options);
    auto byName = PWServicesManager::create({"/proc", test::makeTempDir("archive") / kPWHostItemArchiveFileName, "own"});
    auto pidsOf = [](const std::vector<PWRunningService>& services) {
        std::set<uint64_t> pids;
        for (const auto& s : services) pids.insert(s.pid);
        return pids;
    };
    clearMemoryLog();
    // setpriv has become the copy once the name-only scan sees nobody's process under it.
    const bool bothRun = test::waitFor([&] {
        auto pids = pidsOf(byName->runningServices());
        return pids.count(uint64_t(rootPid)) && pids.count(uint64_t(nobodyPid));
    }, std::chrono::seconds(10));
    std::vector<std::set<uint64_t>> scans;
    for (int i = 0; i < 2; ++i) {
        manager->servicesUpdateTimerFired();
        scans.push_back(pidsOf(manager->availableServices()));
    }
    const auto offered = manager->offeredServiceNames();
    for (pid_t pid : {rootPid, nobodyPid}) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
    }
    ASSERT_TRUE(bothRun);
    for (const auto& pids : scans) {
        EXPECT_TRUE(pids.count(uint64_t(rootPid)));
        EXPECT_FALSE(pids.count(uint64_t(nobodyPid)));
    }
    EXPECT_TRUE(std::count(offered.begin(), offered.end(), "_fixture._tcp"));
    EXPECT_FALSE(std::count(offered.begin(), offered.end(), "_copiedscreen._tcp"));
    const auto lines = memoryLogLines();
    const std::string refusal = "Not offering the services of process " + std::to_string(nobodyPid);
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [&](const std::string& line) { return line.find(refusal) != std::string::npos; }),
              1);
}

TEST(RootInstalledPrograms, TheUidsOfAProcessStatus) {
    struct Case {
        const char* status;
        std::optional<std::pair<uid_t, uid_t>> uids;
    } cases[] = {
        {"Name:\tdeskgate\nUid:\t1000\t1000\t1000\t1000\nGid:\t1000\n", std::pair<uid_t, uid_t>{1000, 1000}},
        {"Uid:\t0\t65534\t0\t65534\n", std::pair<uid_t, uid_t>{0, 65534}},  // real and effective differ
        {"Uid:\t1000\n", std::nullopt},
        {"Uid:\tx\t1000\t1000\t1000\n", std::nullopt},
        {"Uid:\t-1\t1000\t1000\t1000\n", std::nullopt},
        {"Uid:\t99999999999\t1\t1\t1\n", std::nullopt},
        {"Name:\tno uid line\n", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(processUids(c.status), c.uids) << c.status;
}

// The installed screen service run by a user other than the one the machine serves (nobody
// starting the root-installed program on a display of its own) is not offered, and that is logged
// once; the served user's copy is. With no desktop user served, no copy is.
TEST(RootInstalledPrograms, TheDaemonsScanCountsOnlyTheServedUsersProcesses) {
    RootProgramFolder programs;
    if (auto why = programs.unusable(); !why.empty()) GTEST_SKIP() << why;
    const fs::path installed = programs.copy("", std::string(kPWServiceProgramPrefix) + "served");
    writeInfoList(installed, Value(Dictionary{{"PortweaverServices", "_servedscreen._tcp"}}));
    const pid_t rootPid = spawnProgram({installed.string(), "30"});
    const pid_t nobodyPid = spawnProgram({"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                                   installed.string(), "30"});
    std::optional<uid_t> served = kNobody;
    PWServicesManager::Options options;
    options.archivePath = test::makeTempDir("archive") / kPWHostItemArchiveFileName;
    options.machineID = "own";
    options.rootInstalledProgramsOnly = true;
    options.servedUser = [&] { return served; };
    auto manager = PWServicesManager::create(options);
    auto pidsOf = [&] {
        std::set<uint64_t> pids;
        for (const auto& s : manager->runningServices())
            if (s.pid == uint64_t(rootPid) || s.pid == uint64_t(nobodyPid)) pids.insert(s.pid);
        return pids;
    };
    clearMemoryLog();
    // setpriv has become the program once nobody's process is counted.
    const bool nobodysCounted = test::waitFor([&] { return pidsOf() == std::set<uint64_t>{uint64_t(nobodyPid)}; },
                                              std::chrono::seconds(10));
    const auto nobodyServed = pidsOf();
    served = 0;
    const auto rootServed = pidsOf();
    served = std::nullopt;
    const auto noneServed = pidsOf();
    const auto lines = memoryLogLines();
    for (pid_t pid : {rootPid, nobodyPid}) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
    }
    ASSERT_TRUE(nobodysCounted) << "nobody's copy was not counted while nobody was served";
    EXPECT_EQ(nobodyServed, std::set<uint64_t>{uint64_t(nobodyPid)});
    EXPECT_EQ(rootServed, std::set<uint64_t>{uint64_t(rootPid)});
    EXPECT_EQ(noneServed, std::set<uint64_t>{});
    auto count = [&](const std::string& text) {
        return std::count_if(lines.begin(), lines.end(),
                             [&](const std::string& line) { return line.find(text) != std::string::npos; });
    };
    // Logged once per process and reason, however many scans saw it.
    EXPECT_EQ(count("process " + std::to_string(rootPid) + " (" + installed.string() +
                    "): it runs as user 0, not the desktop user this machine serves (65534)"),
              1);
    EXPECT_EQ(count("process " + std::to_string(nobodyPid) + " (" + installed.string() +
                    "): it runs as user 65534, not the desktop user this machine serves (0)"),
              1);
    // Only this test's processes: the machine may run other copies of service programs meanwhile.
    for (pid_t pid : {rootPid, nobodyPid})
        EXPECT_EQ(count("process " + std::to_string(pid) + " (" + installed.string() +
                        "): this machine serves no desktop user"),
                  1);
}

// Host items and their archive.

struct RecordingPresenter : KLTUserNotificationPresenter {
    Strings shown;
    void presentUserNotification(const std::string& title, const std::string& message) override {
        shown.push_back(title + ": " + message);
    }
};

Value hostRecord(const char* uuid, const char* types, int status = 1, int tunnel = 0) {
    return Dictionary{{"name", std::string("Host ") + uuid}, {"uuid", uuid}, {"status", status},
                      {"service_names", types}, {"tunnexConnectionStatus", tunnel}};
}

TEST(HostItems, RegisteringMergesRecordsOfOneHostAndSkipsThisMachine) {
    FakeProc proc;
    auto manager = managerFor(proc);
    int changes = 0;
    manager->hostItemsDidChange.connect([&] { ++changes; });
    clearMemoryLog();
    manager->registerHostItemWithPWDictionary(hostRecord("u1", "_ssh._tcp"));
    manager->registerHostItemWithPWDictionary(hostRecord("u1", "_rfb._tcp", 0));
    manager->registerHostItemWithPWDictionary(hostRecord("own", "_ssh._tcp"));
    manager->registerHostItemWithPWDictionary(Value(Dictionary{{"name", "x"}}));
    EXPECT_TRUE(memoryLogContains("Can't register host item without uuid"));
    ASSERT_EQ(manager->hostItems().size(), 1u);
    EXPECT_EQ(changes, 1);
    auto item = manager->hostItemForUUID("u1");
    EXPECT_EQ(item->serviceTypes(), (std::set<std::string>{"_ssh._tcp", "_rfb._tcp"}));
    EXPECT_FALSE(item->available());
    EXPECT_EQ(manager->hostNameForUUID("u1"), "Host u1");
    EXPECT_EQ(manager->indexOfHostItemWithUUID("nope"), std::nullopt);

    manager->didSignOut();
    EXPECT_TRUE(manager->hostItems().empty());
    EXPECT_EQ(changes, 2);
}

TEST(HostItems, TunnelStateChangesTellTheUser) {
    auto presenter = std::make_shared<RecordingPresenter>();
    KLTUserNotificationManager::sharedInstance().setPresenter(presenter);
    struct Case {
        int32_t from, to;
        const char* shown;
    } cases[] = {
        {3, 0, "Connection failed: Could not connect to Host u1"},
        {5, 0, "Peer Disconnected: Host u1 is no longer connected"},
        {0, 5, "Connected to peer: Now connected to Host u1"},
        {2, 3, nullptr},
        {5, 5, nullptr},
    };
    FakeProc proc;
    for (const auto& c : cases) {
        auto manager = managerFor(proc);
        manager->registerHostItemWithPWDictionary(hostRecord("u1", "_ssh._tcp", 1, c.from));
        presenter->shown.clear();
        manager->updateStatus(c.to, "u1");
        manager->updateStatus(c.to, "unknown");
        EXPECT_EQ(presenter->shown, c.shown ? Strings{c.shown} : Strings{}) << c.from << " to " << c.to;
        EXPECT_EQ(manager->hostItemForUUID("u1")->connectionStatus(), c.to);
    }
    KLTUserNotificationManager::sharedInstance().setPresenter(std::make_shared<KLTLogUserNotificationPresenter>());
}

TEST(HostItemArchive, AnEditedUserNameSurvivesARestart) {
    fs::path archive = test::makeTempDir("archive") / kPWHostItemArchiveFileName;
    FakeProc proc;
    {
        auto manager = PWServicesManager::create({proc.root, archive, "own"});
        manager->registerHostItemWithPWDictionary(hostRecord("u1", "_ssh._tcp"));
        manager->hostItemForUUID("u1")->nestedSelves()[0]->setSshUsername("alice");
    }
    ASSERT_TRUE(fs::exists(archive));
    auto restarted = PWServicesManager::create({proc.root, archive, "own"});
    ASSERT_TRUE(restarted->hostItemArchiveForUUID("u1"));
    restarted->registerHostItemWithPWDictionary(hostRecord("u1", "_ssh._tcp"));
    EXPECT_EQ(restarted->hostItemForUUID("u1")->sshUsername(), "alice");
}

TEST(HostItemArchive, WrongVersionIsDeletedYetLoadedAndGarbageIsSetAside) {
    fs::path dir = test::makeTempDir("archive");
    fs::path archive = dir / kPWHostItemArchiveFileName;
    Array records{Dictionary{{"objectVersion", 0}, {"hostUUID", "u1"}, {"sshUsername", "old"}},
                  Dictionary{{"objectVersion", 1}, {"hostUUID", "u2"}, {"sshUsername", "new"}}};
    ASSERT_TRUE(KLTButler::archiveObject(Value(records), archive));
    FakeProc proc;
    auto manager = PWServicesManager::create({proc.root, archive, "own"});
    EXPECT_FALSE(fs::exists(archive));
    ASSERT_TRUE(manager->hostItemArchiveForUUID("u1") && manager->hostItemArchiveForUUID("u2"));
    EXPECT_EQ(manager->hostItemArchiveForUUID("u1")->sshUsername, "old");
    EXPECT_EQ(manager->hostItemArchiveForUUID("u2")->sshUsername, "new");

    std::ofstream(archive) << "not an archive";
    clearMemoryLog();
    auto second = PWServicesManager::create({proc.root, archive, "own"});
    EXPECT_TRUE(memoryLogContains("Could not unarchive host item archive"));
    EXPECT_FALSE(fs::exists(archive));
    EXPECT_TRUE(fs::exists(archive.string() + ".unreadable"));
    EXPECT_EQ(second->hostItemArchiveForUUID("u1"), std::nullopt);
    // The next write starts a good archive again.
    second->registerHostItemWithPWDictionary(hostRecord("u3", "_ssh._tcp"));
    second->hostItemForUUID("u3")->nestedSelves()[0]->setSshUsername("carol");
    auto third = PWServicesManager::create({proc.root, archive, "own"});
    ASSERT_TRUE(third->hostItemArchiveForUUID("u3"));
    EXPECT_EQ(third->hostItemArchiveForUUID("u3")->sshUsername, "carol");
}

TEST(HostItemArchive, LivesInTheProgramsSupportFolder) {
    EXPECT_EQ(PWServicesManager::hostItemArchivePath(), std::nullopt);
    KLTButler::setMainBundleIdentifier("com.kelvaro.portweaver.daemon");
    auto path = PWServicesManager::hostItemArchivePath();
    KLTButler::setMainBundleIdentifier("");
    ASSERT_TRUE(path);
    EXPECT_EQ(path->filename(), "archive.kltHostItemArchive");
    EXPECT_EQ(path->parent_path().filename(), "com.kelvaro.portweaver.daemon");
}

}  // namespace
}  // namespace kl
