#include "daemon/PWScannedServices.h"

#include <algorithm>

#include "daemon/PWOfferedForwards.h"

namespace kl {

PWScannedServices::PWScannedServices(std::shared_ptr<PWServicesManager> manager) : manager_(std::move(manager)) {
    // The scan's signals come on the main loop, where the account client lives.
    added_ = manager_->addedServices.connect([this](const std::vector<PWRunningService>&) { servicesChanged.emit(); });
    removed_ = manager_->removedServices.connect([this](const std::vector<PWRunningService>&) { servicesChanged.emit(); });
}

PWScannedServices::~PWScannedServices() {
    manager_->addedServices.disconnect(added_);
    manager_->removedServices.disconnect(removed_);
}

namespace {
constexpr auto kOfferedTypesRescanInterval = std::chrono::milliseconds(500);
}  // namespace

std::vector<std::string> PWOfferedTypesNow::operator()() {
    auto manager = manager_.lock();
    if (!manager) return {};
    std::lock_guard lock(mutex_);
    const auto now = std::chrono::steady_clock::now();
    if (!scanned_ || now - *scanned_ >= kOfferedTypesRescanInterval) {
        types_ = PWServicesManager::serviceTypesOf(manager->runningServices());
        scanned_ = now;
    }
    return types_;
}

std::vector<pid_t> screenServiceProcesses(const std::vector<PWRunningService>& services) {
    std::vector<pid_t> pids;
    for (const auto& service : services)
        if (service.pid != 0 && std::find(service.serviceNames.begin(), service.serviceNames.end(),
                                          kPWScreenServiceType) != service.serviceNames.end())
            pids.push_back(pid_t(service.pid));
    return pids;
}

void findScreenServiceThrough(PWServedScreen::Options& options, const std::shared_ptr<PWServicesManager>& manager) {
    const std::weak_ptr<PWServicesManager> weak = manager;
    options.screenServiceProcesses = [weak] {
        auto manager = weak.lock();
        return manager ? screenServiceProcesses(manager->availableServices()) : std::vector<pid_t>{};
    };
    // A scan of its own, not announced: the next scan on the loop tells the account what changed.
    options.screenServiceProcessesNow = [weak] {
        auto manager = weak.lock();
        return manager ? screenServiceProcesses(manager->runningServices()) : std::vector<pid_t>{};
    };
}

}  // namespace kl
