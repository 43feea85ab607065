// Where the tunnel's calls out to the daemon (its delegate, its service registrar) run: the
// receiver names an executor (the daemon gives its main loop) so that those calls never arrive on
// the tunnel's own threads.
#pragma once

#include <functional>
#include <memory>

namespace kl {

// Runs a task where the receiver of tunnel calls wants them.
using TunnexCallExecutor = std::function<void(std::function<void()>)>;

// Calls target through executor (at once on this thread when there is none). The task holds a weak
// reference: a target released before it runs is not called.
template <class Target>
void callThroughExecutor(const std::shared_ptr<Target>& target, const TunnexCallExecutor& executor,
                         std::function<void(Target&)> call) {
    if (!target) return;
    if (!executor) {
        call(*target);
        return;
    }
    executor([weak = std::weak_ptr<Target>(target), call = std::move(call)] {
        if (auto alive = weak.lock()) call(*alive);
    });
}

}  // namespace kl
