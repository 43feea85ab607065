// PWScannedServices: the services this machine offers, as the services manager's scan finds them,
// seen by the account client. Either announcement of the scan (services added or removed) becomes
// one servicesChanged, which makes the account client register the host again. Also where the
// served screen finds the screen service's processes.
#pragma once

#include <sys/types.h>

#include <memory>
#include <vector>

#include "daemon/PWRegistrar.h"
#include "daemon/PWServedScreen.h"
#include "daemon/model/PWServicesManager.h"

namespace kl {

class PWScannedServices : public PWOfferedServicesSource {
public:
    explicit PWScannedServices(std::shared_ptr<PWServicesManager> manager);
    ~PWScannedServices() override;
    PWScannedServices(const PWScannedServices&) = delete;
    PWScannedServices& operator=(const PWScannedServices&) = delete;

    std::vector<std::string> offeredServiceNames() const override { return manager_->offeredServiceNames(); }

private:
    std::shared_ptr<PWServicesManager> manager_;
    Signal<const std::vector<PWRunningService>&>::Id added_ = 0, removed_ = 0;
};

// The processes among services that offer the screen service's type.
std::vector<pid_t> screenServiceProcesses(const std::vector<PWRunningService>& services);

// Where the served screen looks for the screen service's input socket: among the processes the
// manager's last scan counted, then among those a scan made at that moment counts (by the same
// rules: the installed program, run by the served user).
void findScreenServiceThrough(PWServedScreen::Options& options, const std::shared_ptr<PWServicesManager>& manager);

}  // namespace kl
