/*
 * Checks activation requests and carries them from one thread to another over a bounded queue. A
 * request body becomes a ShellActivation or a refusal, forward_shell_activation queues it, and the
 * receiving end polls with try_receive. Both ends share one queue object, whose mutex guards the
 * messages, the count of live senders and the receiver flag. Through the last two each end learns
 * that the other is gone.
 */
#include "session_broker/shell_activation.hpp"

#include <algorithm>
#include <array>

#include "foundation/http_server.hpp"
#include "foundation/url.hpp"
#include "session_broker/identity_urls.hpp"

namespace lwcore {

namespace json = fdn::json;

bool is_zuzod_path_arg(std::string_view text) {
    // The length test has to come before the substr below: for a shorter text size() - 6 would
    // wrap around. "/a/B.ZUZOD" passes, "-b.zuzod" does not.
    if (text.empty() || text.front() == '-' || text.size() < 6) return false;
    std::string tail(text.substr(text.size() - 6));
    for (auto& c : tail)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return tail == ".zuzod";
}

bool is_supported_deep_link_action(std::string_view action) {
    static constexpr std::array<std::string_view, 6> kActions = {"open-home",    "open-flow",     "open-sharing",
                                                                  "open-runtime", "add-workspace", "import-workspaces"};
    return std::find(kActions.begin(), kActions.end(), action) != kActions.end();
}

namespace {

// A missing member and one that is not a string both read as empty, which the path check then
// refuses.
std::string text_member(const json::Value& object, std::string_view name) {
    const json::Value* v = object.find(name);
    return v && v->is_string() ? v->as_string() : std::string();
}

fdn::Result<ShellActivation> read_deep_link(std::string url) {
    if (url.size() > kActivationTextLimit) return fdn::fail("shell deep link exceeds limit");
    auto parsed = fdn::parse_url(url);
    if (!parsed) return fdn::fail("shell deep link is invalid");
    // Sign-in callbacks share the scheme, so they are turned away here by their own test.
    if (parsed->scheme() != "lumenweaver" || is_auth_callback_url(url))
        return fdn::fail("shell deep link must use a non-auth lumenweaver URL");
    if (auto query = parsed->query()) {
        // The first "action" pair decides and ends the loop; a link without a query, or without
        // such a pair, is accepted.
        for (const auto& [name, value] : fdn::http::form_pairs(*query)) {
            if (name != "action") continue;
            if (!is_supported_deep_link_action(value)) return fdn::fail("shell deep link action is not supported");
            break;
        }
    }
    return ShellActivation{ShellActivation::Kind::DeepLink, std::move(url)};
}

}  // namespace

fdn::Result<ShellActivation> parse_shell_activation(std::string_view body) {
    auto value = json::parse_value(body);
    if (!value) return fdn::fail("request body must be JSON");
    const json::Value* action = value->find("action");
    if (!action || !action->is_string()) return fdn::fail("shell activation action is invalid");
    const std::string& a = action->as_string();
    using K = ShellActivation::Kind;
    if (a == "open-home") return ShellActivation{K::OpenHome, {}};
    if (a == "open-sharing") return ShellActivation{K::OpenSharing, {}};
    if (a == "open-zuzod") {
        std::string path = text_member(*value, "path");
        // Absolute means a leading "/" here.
        if (path.size() > kActivationTextLimit || !is_zuzod_path_arg(path) || !path.starts_with('/'))
            return fdn::fail("open-zuzod needs an absolute .zuzod path");
        return ShellActivation{K::OpenZuzod, std::move(path)};
    }
    if (a == "deep-link") return read_deep_link(text_member(*value, "url"));
    // Names known only as deep link actions, such as "open-flow", end here too when sent as the
    // body's action.
    return fdn::fail("shell activation action is invalid");
}

// ---- Channel ------------------------------------------------------------------------------------------

ActivationSender::ActivationSender(std::shared_ptr<detail::ActivationQueue> queue) : queue_(std::move(queue)) {
    std::lock_guard lock(queue_->mutex);
    ++queue_->senders;
}

ActivationSender::ActivationSender(const ActivationSender& other) : queue_(other.queue_) {
    if (!queue_) return;
    std::lock_guard lock(queue_->mutex);
    ++queue_->senders;
}

ActivationSender& ActivationSender::operator=(const ActivationSender& other) {
    if (this == &other) return *this;
    // `other` keeps its own count, so when both share one queue the count goes from 2 to 1 and
    // back, and the receiver does not see a false disconnect.
    release();
    queue_ = other.queue_;
    if (queue_) {
        std::lock_guard lock(queue_->mutex);
        ++queue_->senders;
    }
    return *this;
}

// The count moves along with the pointer: `other` is left without a queue, so its destructor takes
// nothing off.
ActivationSender::ActivationSender(ActivationSender&& other) noexcept : queue_(std::move(other.queue_)) {}

ActivationSender& ActivationSender::operator=(ActivationSender&& other) noexcept {
    if (this != &other) {
        release();
        queue_ = std::move(other.queue_);
    }
    return *this;
}

ActivationSender::~ActivationSender() { release(); }

void ActivationSender::release() {
    if (!queue_) return;
    {
        // The inner block ends the lock before the pointer is dropped, as the reset may destroy
        // the queue together with its mutex.
        std::lock_guard lock(queue_->mutex);
        --queue_->senders;
    }
    queue_.reset();
}

bool ActivationSender::send(ActivationMessage message) const {
    if (!queue_) return false;
    std::lock_guard lock(queue_->mutex);
    if (!queue_->receiver_alive) return false;
    // At 64 waiting messages the front one goes before the new one is added, so the size stays at
    // 64.
    if (queue_->items.size() >= kActivationQueueLimit) queue_->items.pop_front();
    queue_->items.push_back(std::move(message));
    return true;
}

ActivationReceiver& ActivationReceiver::operator=(ActivationReceiver&& other) noexcept {
    if (this != &other) {
        if (queue_) {
            // Marks the old queue as having no receiver, so its senders get false instead of
            // filling a queue that is no longer read.
            std::lock_guard lock(queue_->mutex);
            queue_->receiver_alive = false;
        }
        queue_ = std::move(other.queue_);
    }
    return *this;
}

ActivationReceiver::~ActivationReceiver() {
    if (!queue_) return;
    std::lock_guard lock(queue_->mutex);
    queue_->receiver_alive = false;
    // Senders may keep the queue alive long after this, so the waiting messages are freed now.
    queue_->items.clear();
}

ActivationReceiver::State ActivationReceiver::try_receive(ActivationMessage& out) {
    if (!queue_) return State::Disconnected;
    std::lock_guard lock(queue_->mutex);
    // Messages are looked at before the sender count, so those queued before the last sender left
    // are still delivered; Disconnected comes only once the queue is drained.
    if (!queue_->items.empty()) {
        out = std::move(queue_->items.front());
        queue_->items.pop_front();
        return State::Message;
    }
    return queue_->senders == 0 ? State::Disconnected : State::Empty;
}

ActivationChannel ActivationChannel::create() {
    auto queue = std::make_shared<detail::ActivationQueue>();
    // The sender's constructor raises the count to 1, so a fresh channel reads as Empty and not as
    // Disconnected.
    return ActivationChannel{ActivationSender(queue), ActivationReceiver(queue)};
}

// Success says that the activation was queued, not that it was carried out; a full channel is no
// failure, only a missing receiver is.
fdn::Result<json::Value> forward_shell_activation(const ActivationSender& sender, ShellActivation activation) {
    if (!sender.send(ActivationMessage{std::move(activation), false}))
        return fdn::fail("running shell activation receiver is unavailable");
    return json::Value::ordered_object().set("ok", true);
}

}  // namespace lwcore
