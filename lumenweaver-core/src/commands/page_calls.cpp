#include "commands/page_calls.hpp"

namespace lwcore {

void route_page_call(const DesktopRoles& desktop, const AppContext& context, const std::shared_ptr<FrameworkState>& framework,
                     const InvokeHandler& dispatcher, const PageCallSite& site, PageCall call, PageReply reply) {
    const std::string& label = site.window_label;
    if (auto granted = check_command(*context.permissions, call.command, {label, label, site.page_url}); !granted)
        return reply(fdn::fail(granted.error()));
    CommandCall cc{call.command, call.args_json, label, site.page_url, call.bytes};
    // A handler may answer from a worker thread; the page hears the answer on the loop thread. The
    // answer reaches the loop only while the desktop has not begun to end; later it is dropped.
    CommandReply to_loop = [&loop = desktop.loop, work = desktop.work, reply](fdn::Result<std::string> r) {
        if (auto pass = work->enter()) loop.post([reply, r = std::move(r)]() mutable { reply(std::move(r)); });
    };
    if (call.command.starts_with("plugin:")) {
        // The updater plugin works on the shell's updater record, which the dispatcher holds; a
        // desktop without the shell's services leaves it to the framework's table.
        if (call.command.starts_with("plugin:updater|") && dispatcher && dispatcher(desktop, cc, to_loop)) return;
        return run_framework_command(desktop, context, framework, label, call, reply);
    }
    if (!dispatcher || !dispatcher(desktop, cc, to_loop)) reply(fdn::fail(command_not_found_text(call.command)));
}

PageCallHandler page_call_handler(std::shared_ptr<const AppContext> context, InvokeHandler dispatcher,
                                  platform::Environment env) {
    auto framework = make_framework_state(context, std::move(env));
    return [context = std::move(context), dispatcher = std::move(dispatcher), framework = std::move(framework)](
               const DesktopRoles& desktop, const PageCallSite& site, PageCall call, PageReply reply) {
        route_page_call(desktop, *context, framework, dispatcher, site, std::move(call), std::move(reply));
    };
}

}  // namespace lwcore
