#pragma once
// What a client tells its user or log when it started the service and the
// start did not give a ready service: why, and where to look next.
#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "service/service_client.h"

namespace kavo::local_service {

// Empty for a ready service and for a wait the caller gave up; else one
// sentence. `error` is the system's code of a failed start, `wait` the
// bound that passed.
inline std::string StartReport(start_result result, int error, const ready_wait& wait) {
    switch (result) {
        case start_result::ready:
        case start_result::given_up:
            return {};
        case start_result::spawn_failed:
            return "the service quorra could not be started: " + std::string(std::strerror(error)) +
                   " (is the program quorra there beside the player, and may this user run it?)";
        case start_result::not_ready: {
            const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(wait.period * wait.periods).count();
            return "the service quorra was started but its play server was not ready within " +
                   std::to_string(seconds) + " s (log/quorra.log beside it says why)";
        }
        case start_result::ended: {
            // Held ports are the one reason a client can see for itself.
            const std::vector<held_port> held = PlayPortHolders(kFirstPlayPort);
            std::string text = "the service quorra ended before its play server was ready";
            if (!held.empty()) text += ": " + DescribePortHolders(kFirstPlayPort, held);
            return text + " (log/quorra.log beside it says why)";
        }
    }
    return {};
}

}  // namespace kavo::local_service
