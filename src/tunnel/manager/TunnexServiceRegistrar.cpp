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
    callThroughExecutor(registrar, executor, std::move(call));
}

}  // namespace kl
