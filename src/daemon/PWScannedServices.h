// PWScannedServices: the services this machine offers, as the services manager's scan finds them,
// seen by the account client. Either announcement of the scan (services added or removed) becomes
// one servicesChanged, which makes the account client register the host again. Also where the
// served screen finds the screen service's processes.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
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

// The service types a scan made now finds, for a forward the last scan's types refuse: a service
// that restarted across that scan (gone as it ran, back since) is reached at once, not after the
// next. One scan every half second at most, so that a remote asking again and again for what is not
// offered cannot keep the daemon scanning; a service back for that long is always found.
class PWOfferedTypesNow {
public:
    explicit PWOfferedTypesNow(const std::shared_ptr<PWServicesManager>& manager) : manager_(manager) {}
    std::vector<std::string> operator()();

private:
    const std::weak_ptr<PWServicesManager> manager_;
    std::mutex mutex_;
    std::optional<std::chrono::steady_clock::time_point> scanned_;  // guarded by mutex_
    std::vector<std::string> types_;                                // guarded by mutex_
};

// The processes among services that offer the screen service's type.
std::vector<pid_t> screenServiceProcesses(const std::vector<PWRunningService>& services);

// Where the served screen looks for the screen service's input socket: among the processes the
// manager's last scan counted, then among those a scan made at that moment counts (by the same
// rules: the installed program, run by the served user).
void findScreenServiceThrough(PWServedScreen::Options& options, const std::shared_ptr<PWServicesManager>& manager);

}  // namespace kl
