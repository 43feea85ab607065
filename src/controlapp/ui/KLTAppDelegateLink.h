// The view manager's link to the app delegate and through it to the daemon.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "controlapp/ui/KLTViewManagerAppLink.h"

namespace kl {

class KLTAppDelegate;

// A request the user chose that no answer confirmed is told in the host actions' alert, never
// dropped: one that could not be sent, or whose service went away with it, under couldNot ("Could
// not disconnect"); one that was not answered in time as not answered yet, since the service may
// still carry it out. The result takes a KLTRequestOutcome.
std::function<void(int outcome)> tellIfNotAnswered(std::string couldNot, std::string action);

class KLTAppDelegateLink final : public KLTViewManagerAppLink {
public:
    explicit KLTAppDelegateLink(std::weak_ptr<KLTAppDelegate> app) : app_(std::move(app)) {}

    uint32_t registrarState() const override;
    bool updateIsAvailable() const override;
    void shouldRequestHostUpdates(bool should) override;
    void requestHostUpdateFromPortweaver() override;
    void connectWithUUID(const std::string& uuid) override;
    void disconnectWithUUID(const std::string& uuid) override;
    void URLForUUID(const std::string& uuid, const std::string& serviceType, const std::string& username,
                    std::function<void(std::string)> completion) override;
    void deleteHostWithID(const std::string& hostID) override;
    void signoutRequest() override;
    void checkForUpdates() override;

private:
    std::weak_ptr<KLTAppDelegate> app_;
};

}  // namespace kl
