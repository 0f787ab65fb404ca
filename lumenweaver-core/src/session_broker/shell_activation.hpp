#pragma once
// Activations: what a second start, an adopted sign-in or a page asks the running shell to bring
// forward, the reading of the activation route's body, and the bounded channel from the broker's
// server thread to the activation loop.
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "foundation/error.hpp"
#include "foundation/json.hpp"

namespace lwcore {

struct ShellActivation {
    enum class Kind { OpenHome, OpenSharing, DeepLink, OpenZuzod };
    Kind kind = Kind::OpenHome;
    std::string value;  // the link or the path exactly as received
};

struct ActivationMessage {
    ShellActivation activation;
    // A Sharing open that must not create, show, focus or navigate any window.
    bool background = false;
};

inline constexpr std::size_t kActivationTextLimit = 8192;
// Messages the channel holds for the activation loop. Any local client of the shell's user can post
// activations, so what waits is bounded (with texts of at most 8 KiB, about half a MiB); past the bound
// the oldest message goes, since the latest is what the user did last.
inline constexpr std::size_t kActivationQueueLimit = 64;

// Not empty, no leading "-", ending in ".zuzod" in any ASCII letter case.
bool is_zuzod_path_arg(std::string_view text);
// "open-home", "open-flow", "open-sharing", "open-runtime", "add-workspace", "import-workspaces".
bool is_supported_deep_link_action(std::string_view action);
// The body of POST /api/shell/activate.
fdn::Result<ShellActivation> parse_shell_activation(std::string_view body);

// ---- Channel ------------------------------------------------------------------------------------------

namespace detail {
struct ActivationQueue {
    std::mutex mutex;
    std::deque<ActivationMessage> items;
    bool receiver_alive = true;
    std::size_t senders = 0;
};
}  // namespace detail

// The sending end; copies share it. The channel is disconnected for the receiver when every copy
// is gone.
class ActivationSender {
public:
    ActivationSender() = default;
    ActivationSender(const ActivationSender& other);
    ActivationSender& operator=(const ActivationSender& other);
    ActivationSender(ActivationSender&&) noexcept;
    ActivationSender& operator=(ActivationSender&&) noexcept;
    ~ActivationSender();
    // False when the receiver is gone (the message is dropped). Never waits: when the channel already
    // holds kActivationQueueLimit messages, the oldest one is dropped for this one.
    bool send(ActivationMessage message) const;

private:
    friend struct ActivationChannel;
    explicit ActivationSender(std::shared_ptr<detail::ActivationQueue> queue);
    void release();
    std::shared_ptr<detail::ActivationQueue> queue_;
};

class ActivationReceiver {
public:
    ActivationReceiver() = default;
    ActivationReceiver(ActivationReceiver&&) noexcept = default;
    ActivationReceiver& operator=(ActivationReceiver&&) noexcept;
    ~ActivationReceiver();
    enum class State { Message, Empty, Disconnected };
    // At most one message, without waiting.
    State try_receive(ActivationMessage& out);

private:
    friend struct ActivationChannel;
    explicit ActivationReceiver(std::shared_ptr<detail::ActivationQueue> queue) : queue_(std::move(queue)) {}
    std::shared_ptr<detail::ActivationQueue> queue_;
};

struct ActivationChannel {
    ActivationSender sender;
    ActivationReceiver receiver;
    static ActivationChannel create();
};

// Queues the activation (not in the background), dropping the oldest waiting one when the channel is
// full: {"ok":true}, or "running shell activation receiver is unavailable".
fdn::Result<fdn::json::Value> forward_shell_activation(const ActivationSender& sender, ShellActivation activation);

}  // namespace lwcore
