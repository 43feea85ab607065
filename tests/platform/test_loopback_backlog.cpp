// The wait for the loopback's receive backlogs: a marker comes back from every CPU the thread may
// run on, and the thread is left on the CPUs it had (it is pinned to each in turn meanwhile).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "platform/LoopbackBacklog.h"
#include "support/ChildProcess.h"
#include "support/TestEnvironment.h"

namespace kl {
namespace {

// In a network and mount namespace of its own (the test process has threads, and stays where it
// is), with sysfs mounted at the folder given: whether the loopback's backlogs are worked off,
// first without steering, then with the loopback's packets steered to the CPU given. Exit status:
// 10 + the answer without steering, 20 + the answer with it; 1 when set-up failed.
KL_CHILD_ROLE(BacklogsOfANamespacesLoopback) {
    const std::string sys = arguments.at(0);
    const int first = std::stoi(arguments.at(1));
    if (::unshare(CLONE_NEWNET | CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("sysfs", sys.c_str(), "sysfs", 0, nullptr) != 0)
        return 1;
    const int control = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ifreq lo{};
    std::snprintf(lo.ifr_name, sizeof lo.ifr_name, "lo");
    lo.ifr_flags = IFF_UP | IFF_LOOPBACK | IFF_RUNNING;
    if (control < 0 || ::ioctl(control, SIOCSIFFLAGS, &lo) != 0) return 1;
    const auto steer = [&](const std::string& mask) {
        const int fd = ::open((sys + "/class/net/lo/queues/rx-0/rps_cpus").c_str(), O_WRONLY | O_CLOEXEC);
        const bool written = fd >= 0 && ::write(fd, mask.data(), mask.size()) == ssize_t(mask.size());
        if (fd >= 0) ::close(fd);
        return written;
    };
    if (!steer("0")) return 1;
    if (!loopbackBacklogsWorkedOff(std::chrono::seconds(5))) return 10;
    char mask[32];
    std::snprintf(mask, sizeof mask, "%x", 1u << (first % 32));
    std::string steered = mask;
    for (int word = first / 32; word > 0; --word) steered += ",00000000";
    if (!steer(steered)) return 1;
    return loopbackBacklogsWorkedOff(std::chrono::milliseconds(500)) ? 21 : 20;
}

TEST(LoopbackBacklog, EveryCpuWorksItsBacklogOffAndTheThreadKeepsItsCpus) {
    cpu_set_t before;
    ASSERT_EQ(::sched_getaffinity(0, sizeof before, &before), 0);
    // Also from a thread allowed fewer CPUs: only those are waited for.
    for (int allowed : {CPU_COUNT(&before), 1}) {
        cpu_set_t set;
        CPU_ZERO(&set);
        for (int cpu = 0, taken = 0; cpu < CPU_SETSIZE && taken < allowed; ++cpu)
            if (CPU_ISSET(cpu, &before)) {
                CPU_SET(cpu, &set);
                ++taken;
            }
        ASSERT_EQ(::sched_setaffinity(0, sizeof set, &set), 0);
        EXPECT_TRUE(loopbackBacklogsWorkedOff(std::chrono::seconds(5))) << allowed << " CPUs";
        cpu_set_t after;
        ASSERT_EQ(::sched_getaffinity(0, sizeof after, &after), 0);
        EXPECT_TRUE(CPU_EQUAL(&after, &set)) << "the thread was left pinned";
    }
    ::sched_setaffinity(0, sizeof before, &before);
}

// The answer is each CPU's own: with the loopback's packets steered to one CPU (RPS, as root may
// set it), a marker sent from any other CPU is worked off by that one, and the backlogs of the
// others cannot be vouched for, so the answer is no. Without steering, yes. In a network namespace
// of a child process, so the machine's own loopback is not touched.
TEST(LoopbackBacklog, ACpuWhoseOwnMarkerNeverComesBackIsNotTakenAsWorkedOff) {
    if (::geteuid() != 0) GTEST_SKIP() << "a network namespace and its loopback's steering need root";
    cpu_set_t allowed;
    ASSERT_EQ(::sched_getaffinity(0, sizeof allowed, &allowed), 0);
    if (CPU_COUNT(&allowed) < 2) GTEST_SKIP() << "one CPU: nothing to steer to another";
    int first = 0;
    while (!CPU_ISSET(first, &allowed)) ++first;
    const auto run = test::runChildRole("BacklogsOfANamespacesLoopback",
                                        {test::makeTempDir("sys").string(), std::to_string(first)});
    ASSERT_TRUE(run.ended);
    const int status = run.status;
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_NE(WEXITSTATUS(status), 1) << "the namespace's loopback could not be set up";
    EXPECT_NE(WEXITSTATUS(status), 10) << "not worked off without steering";
    EXPECT_EQ(WEXITSTATUS(status), 20) << "taken as worked off while every marker came back through CPU " << first;
}

}  // namespace
}  // namespace kl
