// Runs the process out of descriptors for a test: lowers the soft limit to just above the highest
// descriptor open now and takes every one left, so that the next socket, accept or open fails with
// EMFILE; the descriptors and the limit come back when it goes. Call waitUntilEveryPoolThreadRan
// first (PoolThreads.h). Another thread may still give a descriptor back meanwhile, and the call
// the test means to fail would get it: topUp takes whatever came free again, and a test waiting
// for that failure calls it as it waits, so the table stays full until the failure is seen.
#pragma once

#include <sys/resource.h>
#include <unistd.h>

#include <vector>

namespace kl::test {

class DescriptorExhaustion {
public:
    DescriptorExhaustion() {
        ok_ = ::getrlimit(RLIMIT_NOFILE, &saved_) == 0;
        const int highest = ok_ ? ::dup(0) : -1;
        if (highest < 0) {
            ok_ = false;
            return;
        }
        taken_.push_back(highest);
        rlimit lowered = saved_;
        lowered.rlim_cur = rlim_t(highest + 1);
        ok_ = ::setrlimit(RLIMIT_NOFILE, &lowered) == 0;
        topUp();
    }
    ~DescriptorExhaustion() { release(); }
    DescriptorExhaustion(const DescriptorExhaustion&) = delete;
    DescriptorExhaustion& operator=(const DescriptorExhaustion&) = delete;

    // Whether the limit was lowered (the descriptors are then all taken).
    bool ok() const { return ok_; }
    // Takes every descriptor that came free since.
    void topUp() {
        if (!ok_) return;
        for (int fd; (fd = ::dup(0)) >= 0;) taken_.push_back(fd);
    }
    // Gives the descriptors and the limit back (before the test's end, for what comes after).
    void release() {
        for (int fd : taken_) ::close(fd);
        taken_.clear();
        if (ok_) ::setrlimit(RLIMIT_NOFILE, &saved_);
        ok_ = false;
    }

private:
    rlimit saved_{};
    std::vector<int> taken_;
    bool ok_ = false;
};

}  // namespace kl::test
