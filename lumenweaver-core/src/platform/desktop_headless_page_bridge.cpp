// The headless desktop's page bridge: calls a test makes for a page, events kept in order, no scripts.
#include "platform/desktop_headless.hpp"

namespace lwcore {

void HeadlessPageBridge::set_page_call_handler(PageCallHandler handler) { page_call_handler_ = std::move(handler); }

void HeadlessPageBridge::emit(std::string_view event, std::string_view payload_json, std::optional<std::string_view> label) {
    for (const auto& [l, w] : t_.windows) {
        if (label && l != *label) continue;
        emitted_.push_back("event " + l + " " + std::string(event) + " " + std::string(payload_json));
        t_.log(emitted_.back());
    }
}

void HeadlessPageBridge::evaluate(std::string_view, std::string_view, ScriptResult done) {
    done(fdn::fail("the headless desktop runs no page scripts"));
}

void HeadlessPageBridge::snapshot_png(std::string_view, std::string, std::function<void(fdn::Result<void>)> done) {
    done(fdn::fail("the headless desktop renders no pages"));
}

void HeadlessPageBridge::page_invoke(std::string_view label, std::string command, std::string args_json, PageReply reply,
                                  bool bytes) {
    auto it = t_.windows.find(label);
    // A call from a page that is gone is answered as an unknown caller would be.
    std::string url = it == t_.windows.end() ? std::string() : it->second.url;
    dispatch_page_call(t_.desktop, page_call_handler_, {std::string(label), std::move(url)},
                       PageCall{std::move(command), std::move(args_json), bytes}, std::move(reply));
}

}  // namespace lwcore
