/*
 * Polls the session broker's queue on a detached thread and turns each message into a task of the
 * shell. The loop takes a message under the broker's receiver mutex, then start_work picks the
 * task by the activation's kind. The loop ends only when the channel reports that it is
 * disconnected.
 */
#include "main/activation_loop.hpp"

#include <chrono>
#include <system_error>
#include <thread>

#include "desktop_helpers/window_helpers.hpp"
#include "main/shell_links.hpp"
#include "sharing/sharing_window.hpp"
#include "shell_log/shell_log.hpp"
#include "windows/flow_file.hpp"

namespace lwcore {

namespace {

// Takes the message by value so that a link or file path can be moved into its task; the other two
// kinds carry on without the value.
void start_work(const ShellTasks& app, const ShellServices& services, ActivationMessage message) {
    using K = ShellActivation::Kind;
    switch (message.activation.kind) {
        case K::OpenHome:
            spawn_shell_task(app);
            return;
        case K::OpenSharing:
            open_sharing_once(app, services.sharing, message.background ? SharingOpenMode::Background : SharingOpenMode::Normal);
            return;
        case K::DeepLink:
            spawn_activation(app, services.links, std::move(message.activation.value));
            return;
        case K::OpenZuzod:
            spawn_open_flow_file(app, destination_services(services), std::move(message.activation.value));
            return;
    }
}

}  // namespace

void run_activation_loop(ShellTasks app, std::shared_ptr<const ShellServices> services) {
    for (;;) {
        // The sleep comes first so that the early continues below cannot turn into a busy loop;
        // with one message a round, 10 queued activations take at least 500 ms.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        const auto& broker = services->session_broker;
        if (!broker) continue;
        ActivationMessage message;
        ActivationReceiver::State state;
        {
            // The lock covers the receive alone and is released before the work starts, so other
            // users of the receiver do not wait for it.
            std::lock_guard lock(broker->receiver_mutex);
            state = broker->activation_receiver.try_receive(message);
        }
        if (state == ActivationReceiver::State::Empty) continue;
        if (state == ActivationReceiver::State::Disconnected) {
            append_core_log("session broker activation loop stopped: session broker activation channel disconnected");
            return;
        }
        start_work(app, *services, std::move(message));
    }
}

fdn::Result<void> start_activation_loop(ShellTasks app, std::shared_ptr<const ShellServices> services) {
    try {
        // The thread owns its copies of both arguments, so the services stay alive as long as the
        // loop runs, whatever the caller does with its own pointer.
        std::thread([app = std::move(app), services = std::move(services)]() mutable {
            run_activation_loop(std::move(app), std::move(services));
        }).detach();
    } catch (const std::system_error& e) {
        return fdn::fail(std::string("cannot start the activation loop: ") + e.what());
    }
    return {};
}

}  // namespace lwcore
