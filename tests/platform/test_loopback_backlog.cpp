// The wait for the loopback's receive backlogs: a marker comes back from every CPU the thread may
// run on, and the thread is left on the CPUs it had (it is pinned to each in turn meanwhile).
#include <gtest/gtest.h>
#include <sched.h>

#include "platform/LoopbackBacklog.h"

namespace kl {
namespace {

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

}  // namespace
}  // namespace kl
