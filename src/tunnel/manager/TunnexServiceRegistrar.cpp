#include "tunnel/manager/TunnexServiceRegistrar.h"

#include <mutex>

namespace kl {

namespace {
std::mutex registrarMutex;  // guards the two below
std::shared_ptr<TunnexServiceRegistrar> installedRegistrar;
TunnexCallExecutor installedExecutor;
}  // namespace

std::shared_ptr<TunnexServiceRegistrar> tunnexServiceRegistrar() {
    std::lock_guard lock(registrarMutex);
    return installedRegistrar;
}

void setTunnexServiceRegistrar(std::shared_ptr<TunnexServiceRegistrar> registrar, TunnexCallExecutor executor) {
    std::lock_guard lock(registrarMutex);
    installedRegistrar = std::move(registrar);
    installedExecutor = std::move(executor);
}

void postToTunnexServiceRegistrar(std::function<void(TunnexServiceRegistrar&)> call) {
    std::shared_ptr<TunnexServiceRegistrar> registrar;
    TunnexCallExecutor executor;
    {
        std::lock_guard lock(registrarMutex);
        registrar = installedRegistrar;
        executor = installedExecutor;
    }
    if (!registrar) return;
    if (!executor) {
        call(*registrar);
        return;
    }
    // A weak reference: a registrar uninstalled and released before the task runs is not called.
    executor([weak = std::weak_ptr<TunnexServiceRegistrar>(registrar), call = std::move(call)] {
        if (auto target = weak.lock()) call(*target);
    });
}

}  // namespace kl
