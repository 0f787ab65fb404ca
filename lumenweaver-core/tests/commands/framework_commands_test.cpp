// The framework commands through the headless desktop, as pages call them: every granted one has a
// handler, and each module answers as a page of a desktop webview framework expects.
#include "commands/framework_commands.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "app_config/permissions.hpp"
#include "commands/page_calls.hpp"
#include "platform/desktop_headless.hpp"
#include "support/temp_dir.hpp"

namespace lwcore {
namespace {

// The context is built on the first call and then shared by the tests of this process. It is
// const, so what a session changes has to live elsewhere: the sessions below expect resource
// numbers to start again at 1, although they share this context.
std::shared_ptr<const AppContext> context() {
    static auto ctx = std::make_shared<const AppContext>(build_context(PageSet::embedded()));
    return ctx;
}

// Collects the names from the permission table that start with "plugin:", in the table's own
// order. The first test compares this list position by position with the handler table, so the
// order matters as well as the content.
std::vector<std::string> granted_framework_commands() {
    std::vector<std::string> out;
    for (const auto& [name, grants] : permission_table().grants)
        if (name.starts_with("plugin:")) out.push_back(name);
    return out;
}

// One step of a page's session: a call with its expected answer ("ok <json>" or "error <text>"), or
// a click on a menu item (`click`), after which `log` must have been written.
struct Step {
    // The fields of a call. They stay empty in a click step, where run_session reads neither label
    // nor args nor expect.
    std::string label, command, args, expect;
    // A non-empty id is what makes a step a click; run_session tests this field before it looks at
    // the command.
    std::string click;
    // The complete text of one expected log line, not a part of it. When it is empty the log is
    // not checked for this step.
    std::string log;
};

// Builds a call step. The log line is optional, because many commands only answer and leave no
// trace in the headless desktop's log.
Step call(std::string label, std::string command, std::string args, std::string expect, std::string log = {}) {
    // The braces fill Step by position, so the empty pair before the log stands for `click`. A new
    // field in the middle of Step would shift the values here and in the helper below.
    return {std::move(label), std::move(command), std::move(args), std::move(expect), {}, std::move(log)};
}

// Builds a click step: the four empty pairs skip label, command, args and expect. The log line is
// required here, since a click has no answer that could be compared.
Step click(std::string id, std::string log) { return {{}, {}, {}, {}, std::move(id), std::move(log)}; }

// Runs the steps in order in a headless desktop with the windows "home" (a local page), "work" (a
// loopback service, focused last) and "quiet" (hidden).
void run_session(const std::vector<Step>& steps, platform::Environment env = platform::Environment::of({})) {
    // Declared before the desktop because the log callback writes to it by reference; locals are
    // destroyed in reverse order, so the vector outlives the desktop.
    std::vector<std::string> lines;
    auto content = std::make_shared<const DesktopContent>(desktop_content(*context()));
    // Of the three callbacks only the last, the log sink, is given. The lines it collects are how
    // a step proves an effect that its answer does not show, such as "maximized home" after an "ok
    // null".
    HeadlessDesktop d(content, {{}, {}, [&](std::string_view l) { lines.emplace_back(l); }});
    // A new handler is made for each session, and expected resource numbers start at 1 on that
    // ground. The environment is handed in rather than read from the process, so answers about
    // folders do not depend on the machine running the test. The InvokeHandler is left empty, as
    // the sessions here call nothing but "plugin:" commands.
    d.set_page_call_handler(page_call_handler(context(), InvokeHandler(), std::move(env)));
    // The whole session runs inside the Ready event; the callback ignores other events, so the
    // steps run once and in order.
    int code = d.run([&](Desktop& dk, RunEvent& ev) {
        if (ev.kind != RunEventKind::Ready) return;
        ASSERT_TRUE(dk.create_window({"home", local_page_url("/index.html")}).has_value());
        // Created after "home" so that it holds the focus: the tests expect is_focused to be false
        // for "home" and true for "work", and a menu bar click to act on "work". Changing the
        // creation order changes those answers.
        ASSERT_TRUE(dk.create_window({"work", "http://127.0.0.1:3000/"}).has_value());
        WindowOptions quiet{"quiet", local_page_url("/sharing.html")};
        // Hidden from the start. The session relies on this for is_visible answering false, for
        // the refusal to drag a window that is not shown, and for the focus staying with "work".
        quiet.visible = false;
        ASSERT_TRUE(dk.create_window(quiet).has_value());
        for (const auto& s : steps) {
            // Remembers how many lines there were before the step, so that an equal line from an
            // earlier step cannot satisfy this one: "window-menu home 1" is expected several times
            // in one session. An index is kept rather than an iterator, because new lines may make
            // the vector reallocate.
            const std::size_t before = lines.size();
            if (!s.click.empty()) {
                d.activate_menu_item(s.click);
            } else {
                // Stays in place if the callback has not run by the time page_invoke returns, and
                // the comparison below then fails. Commands tested through run_session must
                // therefore answer before page_invoke returns.
                std::string got = "(no answer)";
                d.page_invoke(s.label, s.command, s.args,
                              [&](fdn::Result<std::string> v) { got = v ? "ok " + *v : "error " + v.error().text; });
                // Compares the answers as text, not as parsed JSON, so key order, spacing and
                // number format count: a size must read {"height":760,"width":1100}, and a scale
                // factor 1.0 rather than 1.
                EXPECT_EQ(got, s.expect) << s.command << " " << s.args;
            }
            if (!s.log.empty()) {
                // Searches from the first line this step added to the end. Other lines may come
                // before or after the expected one, but it must match in full.
                EXPECT_NE(std::find(lines.begin() + static_cast<std::ptrdiff_t>(before), lines.end(), s.log), lines.end())
                    << "no log line \"" << s.log << "\" after " << s.command << s.click;
            }
        }
        // Ends the event loop once the last step is done; the code given here is the one run
        // returns and the check below expects.
        dk.exit(0);
    });
    EXPECT_EQ(code, 0);
}

// Checks the handler table twice: first by comparing names with the permission table, then by
// calling the commands through the page-call handler, where a missing handler would show as a "not
// found" answer.
TEST(FrameworkCommands, EveryGrantedFrameworkCommandHasAHandlerAndNoOther) {
    const auto granted = granted_framework_commands();
    // Pins the size of the grant, so that adding or dropping a granted framework command has to be
    // repeated here on purpose, even when both tables change together.
    EXPECT_EQ(granted.size(), 101u);
    std::vector<std::string> handled;
    // Vectors compare element by element, so both tables must also list the names in the same
    // order.
    for (const auto& [name, handler] : framework_commands()) handled.push_back(name);
    // The table holds exactly the granted commands: none is missing, and none is answered that no
    // page may call.
    EXPECT_EQ(handled, granted);

    // Through the page-call road: no granted command answers "not found", whatever its arguments.
    std::vector<Step> steps;
    // Makes two calls per command, 202 in all: one with no arguments and one with a few common
    // ones, so that handlers needing a rid, a label or a path can get past their first check. The
    // expected answer is left empty because this test does not use run_session and never compares
    // it.
    for (const auto& name : granted)
        for (const char* args : {"{}", R"({"rid":1,"label":"home","path":"/"})"}) steps.push_back(call("home", name, args, ""));
    std::vector<std::string> lines;
    auto content = std::make_shared<const DesktopContent>(desktop_content(*context()));
    HeadlessDesktop d(content, {{}, {}, [&](std::string_view l) { lines.emplace_back(l); }});
    d.set_page_call_handler(page_call_handler(context(), InvokeHandler(), platform::Environment::of({})));
    // Counts answers instead of assuming they come at once. Unlike run_session, this loop also
    // accepts an answer that arrives after page_invoke has returned.
    std::size_t answered = 0;
    d.run([&](Desktop& dk, RunEvent& ev) {
        if (ev.kind != RunEventKind::Ready) return;
        ASSERT_TRUE(dk.create_window({"home", local_page_url("/index.html")}).has_value());
        // Each callback takes its own copy of the step, so a late answer still names the command
        // it belongs to.
        for (const auto& s : steps)
            d.page_invoke(s.label, s.command, s.args, [&, s](fdn::Result<std::string> v) {
                // An answer passes if it is a success or any error other than "not found";
                // complaints about arguments are expected here. The error is read only when the
                // result holds no value.
                EXPECT_TRUE(v || v.error().text != command_not_found_text(s.command)) << s.command;
                // Asks the desktop to exit at the last answer, not after the last call, so that
                // answers still on their way are counted.
                if (++answered == steps.size()) dk.exit(0);
            });
    });
    EXPECT_EQ(answered, steps.size());
}

// An unknown name such as plugin:menu|no_such_thing gets the same ACL refusal as a command outside
// the grant, not the "not found" text. The last call is different: plugin:window|title is granted,
// but its arguments are an array, and that is refused with a message of its own.
TEST(FrameworkCommands, CommandsOutsideTheGrantStayRefused) {
    run_session({
        call("home", "plugin:window|set_title", R"({"value":"x"})", "error Command plugin:window|set_title not allowed by ACL"),
        call("home", "plugin:window|close", "{}", "error Command plugin:window|close not allowed by ACL"),
        call("home", "plugin:webview|set_webview_size", "{}", "error Command plugin:webview|set_webview_size not allowed by ACL"),
        call("home", "plugin:menu|no_such_thing", "{}", "error Command plugin:menu|no_such_thing not allowed by ACL"),
        call("home", "plugin:window|title", "[1]", "error invalid arguments for plugin:window|title: the arguments must be an object"),
    });
}

// The steps share one desktop, so their order matters. Toggling maximize turns the inner size of
// "home" from 1100 x 760 into the monitor's 1920 x 1080, and the second toggle restores it. A call
// acts on the window that makes it unless the arguments carry a label. For monitor_from_point, x =
// 1919.5 still lies on the 1920 wide monitor, while x = 5000 lies on none and gives null, which is
// a success and not an error.
TEST(FrameworkCommands, AppWindowAndWebview) {
    // The one monitor of the headless desktop, written exactly as the answers print it, with the
    // keys in alphabetical order. The current, primary and point queries return this object, and
    // available_monitors returns it inside an array.
    const std::string monitor =
        R"({"name":"headless","position":{"x":0,"y":0},"scaleFactor":1.0,"size":{"height":1080,"width":1920},)"
        R"("workArea":{"position":{"x":0,"y":0},"size":{"height":1080,"width":1920}}})";
    run_session({
        call("home", "plugin:app|bundle_type", "{}", "ok null"),
        call("home", "plugin:app|framework_version", "{}", "ok \"1.3.114\""),
        call("home", "plugin:app|supports_multiple_windows", "{}", "ok true"),
        call("home", "plugin:app|register_listener", R"({"event":"back-button","handler":4})", "ok null"),
        call("home", "plugin:app|remove_listener", R"({"event":"back-button","id":4})", "ok null"),
        call("home", "plugin:app|register_listener", "{}", "error missing argument event"),
        call("home", "plugin:event|listen", R"({"event":"lw:x"})", "ok 1"),
        call("home", "plugin:window|title", "{}", "ok \"Lumenweaver\""),
        call("home", "plugin:window|title", R"({"label":"nope"})", "error no window labelled nope"),
        call("home", "plugin:window|inner_size", "{}", R"(ok {"height":760,"width":1100})"),
        call("home", "plugin:window|outer_position", "{}", R"(ok {"x":0,"y":0})"),
        call("home", "plugin:window|is_maximized", "{}", "ok false"),
        call("home", "plugin:window|internal_toggle_maximize", "{}", "ok null", "maximized home"),
        call("home", "plugin:window|is_maximized", "{}", "ok true"),
        call("home", "plugin:window|inner_size", "{}", R"(ok {"height":1080,"width":1920})"),
        call("home", "plugin:window|internal_toggle_maximize", "{}", "ok null", "unmaximized home"),
        call("home", "plugin:window|is_maximized", "{}", "ok false"),
        call("home", "plugin:window|start_dragging", "{}", "ok null", "dragging home"),
        call("home", "plugin:window|start_dragging", R"({"label":"quiet"})", "error the window quiet is not shown"),
        call("home", "plugin:window|is_visible", R"({"label":"quiet"})", "ok false"),
        call("home", "plugin:window|is_focused", "{}", "ok false"),
        call("work", "plugin:window|is_focused", "{}", "ok true"),
        call("home", "plugin:window|is_resizable", "{}", "ok true"),
        call("home", "plugin:window|is_decorated", "{}", "ok true"),
        call("home", "plugin:window|is_always_on_top", "{}", "ok false"),
        call("home", "plugin:window|scale_factor", "{}", "ok 1.0"),
        call("home", "plugin:window|theme", "{}", "ok \"light\""),
        call("home", "plugin:window|current_monitor", "{}", "ok " + monitor),
        call("home", "plugin:window|primary_monitor", "{}", "ok " + monitor),
        call("home", "plugin:window|available_monitors", "{}", "ok [" + monitor + "]"),
        call("home", "plugin:window|monitor_from_point", R"({"x":100,"y":200})", "ok " + monitor),
        call("home", "plugin:window|monitor_from_point", R"({"x":1919.5,"y":0})", "ok " + monitor),
        call("home", "plugin:window|monitor_from_point", R"({"x":5000,"y":0})", "ok null"),
        call("home", "plugin:window|monitor_from_point", R"({"x":"left","y":0})", "error argument x must be a number"),
        call("home", "plugin:window|cursor_position", "{}", "error the pointer position is not known on this desktop"),
        call("home", "plugin:window|activity_name", "{}", "error a window has an activity name only on Android"),
        call("home", "plugin:window|scene_identifier", "{}", "error a window has a scene identifier only on iOS"),
        call("home", "plugin:window|get_all_windows", "{}", R"(ok ["home","quiet","work"])"),
        call("home", "plugin:webview|webview_position", "{}", R"(ok {"x":0,"y":0})"),
        call("home", "plugin:webview|webview_size", "{}", R"(ok {"height":760,"width":1100})"),
        call("home", "plugin:webview|internal_toggle_devtools", "{}", "ok null", "devtools home"),
        call("home", "plugin:updater|check", "{}", "error the shell's self-update is not available yet in this build"),
        call("home", "plugin:updater|download_and_install", "{}",
             "error the shell's self-update is not available yet in this build"),
    });
}

// Covers base folders and pure path text. A base folder may be given by number or name: 14 and
// "AppData" lead to the same place. join keeps going through an absolute part, so "a", "/b", "",
// "../c" becomes a/b/../c and then a/c, while resolve starts again at one, so "/ignored", "/x"
// gives /x. normalize keeps a closing slash ("/a/b/"), but resolve drops it ("/x/z"). Leading ".."
// parts survive in a relative path and vanish at the root.
TEST(FrameworkCommands, PathsFollowTheKnownFolders) {
    const fdn::test::TempDir dir("lw-paths");
    // Two separate folders, so that an answer shows which variable it came from: the data folder
    // follows XDG_DATA_HOME, whereas the cache and Documents folders are derived from HOME.
    // Neither folder is created, as the answers are only text.
    const std::string data = (dir / "data").string(), home = (dir / "home").string();
    auto resolve = [](std::string args, std::string expect) {
        return call("home", "plugin:path|resolve_directory", std::move(args), std::move(expect));
    };
    // The environment at the end of this call holds just three variables. Folders that depend on
    // something else must fall back, as the cache does to .cache under HOME, or report an error,
    // as Runtime does.
    run_session(
        {
            resolve(R"({"directory":14})", "ok \"" + data + "/Lumenweaver\""),
            resolve(R"({"directory":"AppData","path":"notes/today.txt"})", "ok \"" + data + "/Lumenweaver/notes/today.txt\""),
            resolve(R"({"directory":17})", "ok \"" + data + "/Lumenweaver/logs\""),
            resolve(R"({"directory":16})", "ok \"" + home + "/.cache/Lumenweaver\""),
            resolve(R"({"directory":6})", "ok \"" + home + "/Documents\""),
            resolve(R"({"directory":21,"path":"a/../b/"})", "ok \"" + home + "/b\""),
            resolve(R"({"directory":11})", "ok \"/opt/stage\""),
            resolve(R"({"directory":12})", "ok \"/tmp\""),
            resolve(R"({"directory":22})", "error the Runtime folder is not known in this environment"),
            resolve(R"({"directory":24})", "error unknown base directory 24"),
            resolve(R"({"directory":"Nowhere"})", "error unknown base directory Nowhere"),
            call("home", "plugin:path|join", R"({"paths":["a","/b","","../c"]})", "ok \"a/c\""),
            call("home", "plugin:path|join", R"({"paths":[]})", "ok \".\""),
            call("home", "plugin:path|normalize", R"({"path":"/a//b/./c/../"})", "ok \"/a/b/\""),
            call("home", "plugin:path|normalize", R"({"path":"../../x/.."})", "ok \"../..\""),
            call("home", "plugin:path|normalize", R"({"path":"/../x"})", "ok \"/x\""),
            call("home", "plugin:path|resolve", R"({"paths":["/x","y","../z/"]})", "ok \"/x/z\""),
            call("home", "plugin:path|resolve", R"({"paths":["/ignored","/x"]})", "ok \"/x\""),
            call("home", "plugin:path|dirname", R"({"path":"/a/b/"})", "ok \"/a\""),
            call("home", "plugin:path|dirname", R"({"path":"file"})", "ok \".\""),
            call("home", "plugin:path|dirname", R"({"path":"/file"})", "ok \"/\""),
            call("home", "plugin:path|basename", R"({"path":"/a/b.txt","ext":".txt"})", "ok \"b\""),
            call("home", "plugin:path|basename", R"({"path":"/a/b/"})", "ok \"b\""),
            call("home", "plugin:path|extname", R"({"path":"/a/b.tar.gz"})", "ok \"gz\""),
            call("home", "plugin:path|extname", R"({"path":"/a/.profile"})", "error the path /a/.profile has no extension"),
            call("home", "plugin:path|is_absolute", R"({"path":"/a"})", "ok true"),
            call("home", "plugin:path|is_absolute", R"({"path":"a"})", "ok false"),
            call("home", "plugin:path|join", R"({"paths":"a"})", "error argument paths must be an array of strings"),
        },
        platform::Environment::of({{"XDG_DATA_HOME", data}, {"HOME", home}, {"LW_CORE_STAGE", "/opt/stage"}}));
}

// A PNG signature and header chunk of a picture `w` x `h` (the headless desktop reads no further).
std::string png_header(unsigned w, unsigned h) {
    // The length 16 is required: the literal contains zero bytes, and without it the string would
    // end after the first 8. The \x0d announces 13 bytes of header data, which are the two 4-byte
    // sizes and the 5 bytes added last.
    std::string s("\x89PNG\r\n\x1a\n\0\0\0\x0dIHDR", 16);
    // Writes width and then height with the highest byte first, as PNG requires: 300 becomes 00 00
    // 01 2c.
    for (unsigned v : {w, h})
        for (int shift = 24; shift >= 0; shift -= 8) s += static_cast<char>((v >> shift) & 0xff);
    // The length is given again because the last three bytes are zero. The result is 29 bytes
    // long, with no checksum and no pixels after it.
    s += std::string("\x08\x06\0\0\0", 5);
    return s;
}

// Writes bytes as a JSON array of numbers, the form in which a page passes binary data.
std::string byte_array(std::string_view bytes) {
    std::string out = "[";
    // Reading the bytes as unsigned keeps values above 127 positive: the first PNG byte 0x89
    // becomes 137. A comma is added once something follows the opening bracket, so no bytes at all
    // give "[]".
    for (unsigned char b : bytes) out += (out.size() > 1 ? "," : "") + std::to_string(b);
    return out + "]";
}

// Resource numbers go only to images that were made: after 1, 2 and 3, three refused calls use up
// none, and from_path answers 4. Closing image 1 ends its number, so a second close fails like a
// lookup of 99. Raw pixels need width x height x 4 numbers, 8 for the 2 x 1 picture. The typed
// array's keys arrive as 1, 0, 2, 3 and must be put in index order, giving [1,2,3,4].
TEST(FrameworkCommands, ImagesAndResources) {
    const fdn::test::TempDir dir("lw-images");
    const std::string picture = (dir / "wide.png").string(), fifo = (dir / "pipe.png").string(),
                      huge = (dir / "huge.png").string();
    // The stream is a temporary that is closed at the end of the statement, so the bytes are on
    // disk before the session reads the file.
    std::ofstream(picture, std::ios::binary) << png_header(300, 20);
    std::ofstream(huge, std::ios::binary) << png_header(100000, 100000);
    // Opening a pipe for reading normally blocks until someone writes to it, and nobody does here,
    // so from_path has to refuse it by its file type instead of waiting. Mode 0600 lets the owner
    // read it, so the refusal is not about permissions.
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // The path goes into the JSON without escaping, which works as long as the temporary folder's
    // name holds no quote or backslash.
    const std::string path_arg = R"({"path":")" + picture + "\"}";
    run_session({
        call("home", "plugin:image|from_bytes", R"({"bytes":)" + byte_array(png_header(2, 1)) + "}", "ok 1"),
        call("home", "plugin:image|size", R"({"rid":1})", R"(ok {"height":1,"width":2})"),
        call("home", "plugin:image|rgba", R"({"rid":1})", "error the pixels of image 1 were not decoded on this desktop"),
        call("home", "plugin:image|new", R"({"rgba":[255,0,0,255,0,0,255,128],"width":2,"height":1})", "ok 2"),
        call("home", "plugin:image|rgba", R"({"rid":2})", "ok [255,0,0,255,0,0,255,128]"),
        // A typed array as JSON writes it.
        call("home", "plugin:image|new", R"({"rgba":{"1":2,"0":1,"2":3,"3":4},"width":1,"height":1})", "ok 3"),
        call("home", "plugin:image|rgba", R"({"rid":3})", "ok [1,2,3,4]"),
        call("home", "plugin:image|new", R"({"rgba":[1,2,3],"width":1,"height":1})",
             "error rgba must hold width x height x 4 bytes (4), not 3"),
        call("home", "plugin:image|new", R"({"rgba":[1,2,300,4],"width":1,"height":1})",
             "error argument rgba must hold numbers from 0 to 255"),
        call("home", "plugin:image|from_bytes", R"({"bytes":[1,2,3]})", "error the image is not a PNG picture"),
        call("home", "plugin:image|from_path", path_arg, "ok 4"),
        call("home", "plugin:image|size", R"({"rid":4})", R"(ok {"height":20,"width":300})"),
        call("home", "plugin:image|from_path", R"({"path":")" + fifo + "\"}", "error cannot read " + fifo + ": not a regular file"),
        call("home", "plugin:image|from_path", R"({"path":"relative.png"})", "error the image path must be absolute"),
        call("home", "plugin:image|size", R"({"rid":99})", "error no resource with id 99"),
        call("home", "plugin:resources|close", R"({"rid":1})", "ok null"),
        call("home", "plugin:image|size", R"({"rid":1})", "error no resource with id 1"),
        call("home", "plugin:resources|close", R"({"rid":1})", "error no resource with id 1"),
        call("home", "plugin:menu|text", R"({"rid":2})", "error resource 2 is not a menu or menu item"),
    });
}

// The limit of 4096 is on resources open at the same time, not on how many were ever made. Closing
// number 7 makes room for one more, and that one is called 4097: the freed number is not given out
// again.
TEST(FrameworkCommands, OpenResourcesAreBounded) {
    const std::string tiny = R"({"rgba":[0,0,0,0],"width":1,"height":1})";
    std::vector<Step> steps;
    // Each step creates one picture, so the expected number equals the loop counter. A single
    // black, transparent pixel keeps the 4096 pictures small.
    for (int rid = 1; rid <= 4096; ++rid) steps.push_back(call("home", "plugin:image|new", tiny, "ok " + std::to_string(rid)));
    steps.push_back(call("home", "plugin:image|new", tiny, "error too many open resources (4096); close some first"));
    steps.push_back(call("home", "plugin:resources|close", R"({"rid":7})", "ok null"));
    steps.push_back(call("home", "plugin:image|new", tiny, "ok 4097"));
    run_session(steps);
}

TEST(FrameworkCommands, AMenuThatRepeatsItsItemsStaysSmallOnScreen) {
    // Each submenu holds the one before it twice: 40 levels describe 2^40 items.
    std::vector<Step> steps = {call("home", "plugin:menu|new", R"({"kind":"Submenu","options":{"text":"s"}})",
                                    R"(ok {"id":"menu-item-1","rid":1})")};
    // One menu is created per call, so its number equals its level: menu 2 holds [1,1], menu 3
    // holds [2,2], and so on up to menu 40 with [39,39].
    for (int level = 2; level <= 40; ++level) {
        const std::string below = std::to_string(level - 1), id = std::to_string(level);
        steps.push_back(call("home", "plugin:menu|new", R"({"kind":"Submenu","options":{"text":"s","items":[)" + below + "," + below + "]}}",
                             R"(ok {"id":"menu-item-)" + id + R"(","rid":)" + id + "}"));
    }
    steps.push_back(call("home", "plugin:menu|new", R"({"kind":"Menu","options":{"items":[40]}})", R"(ok {"id":"menu-item-41","rid":41})"));
    // Menu 1 lies at the bottom of menu 40, so this would close a circle. It is reached there by
    // 2^39 different paths, so the check must find it without following them one by one.
    steps.push_back(call("home", "plugin:menu|append", R"({"rid":1,"items":[40]})", "error a menu cannot hold itself"));
    // The 1 counts the entries at the top level, here only submenu 40. The call has to finish
    // without spelling out the items below it.
    steps.push_back(call("home", "plugin:menu|set_as_window_menu", R"({"rid":41})", "ok null", "window-menu home 1"));
    run_session(steps);
}

// One long session in which later answers depend on earlier steps. The inline items are numbered
// say 1, wrap 2, the separator 3 and CloseWindow 4; then come File 5 and main 6. Items without an
// id of their own are named after their number, hence "menu-item-4". Adding or removing a creating
// step shifts the numbers after it, including the image 9 and the trays 10 and 11.
TEST(FrameworkCommands, MenusAndTrays) {
    // Resource numbers follow creation order; inline items are created before the menu holding them.
    const std::string menu = R"({"kind":"Menu","options":{"id":"main","items":[{"id":"file","text":"File","items":[)"
                             R"({"id":"say","text":"Say","accelerator":"CmdOrCtrl+S"},{"id":"wrap","text":"Wrap","checked":false},)"
                             R"({"item":"Separator"},{"item":"CloseWindow"}]}]}})";
    // File starts with 4 items; prepending "first" and removing the separator leaves 4, the number
    // in the popup lines. Closing "say" also takes it out of File, so the tray with menu 5 shows
    // 3. Clicking "wrap" flips its check mark to true, while a click on the disabled "say" is
    // reported as unknown. insert refuses a position past the end, but remove_at answers null. A
    // second set_as_app_menu returns the menu it replaces. The last click destroys "work", since
    // CloseWindow now sits in the menu bar.
    run_session({
        call("home", "plugin:menu|new", menu, R"(ok {"id":"main","rid":6})"),
        call("home", "plugin:menu|items", R"({"rid":6})", R"(ok [{"id":"file","kind":"Submenu","rid":5}])"),
        call("home", "plugin:menu|get", R"({"rid":5,"id":"wrap"})", R"(ok {"id":"wrap","kind":"Check","rid":2})"),
        call("home", "plugin:menu|get", R"({"rid":5,"id":"none"})", "ok null"),
        call("home", "plugin:menu|set_as_window_menu", R"({"rid":6})", "ok null", "window-menu home 1"),
        click("say", R"(event home lw:menu-event {"id":"say"})"),
        click("wrap", R"(event home lw:menu-event {"id":"wrap"})"),
        call("home", "plugin:menu|is_checked", R"({"rid":2})", "ok true"),
        call("home", "plugin:menu|set_text", R"({"rid":1,"text":"Speak"})", "ok null", "window-menu home 1"),
        call("home", "plugin:menu|text", R"({"rid":1})", "ok \"Speak\""),
        call("home", "plugin:menu|set_enabled", R"({"rid":1,"enabled":false})", "ok null"),
        click("say", "menu-unknown say"),
        call("home", "plugin:menu|is_enabled", R"({"rid":1})", "ok false"),
        call("home", "plugin:menu|set_accelerator", R"({"rid":1,"accelerator":"Bogus+Q"})",
             "error not a valid accelerator: Bogus+Q"),
        call("home", "plugin:menu|is_checked", R"({"rid":1})", "error a MenuItem cannot be checked"),
        call("home", "plugin:menu|text", R"({"rid":6})", "error a Menu has no text and cannot be enabled or disabled"),
        call("home", "plugin:menu|append", R"({"rid":5,"items":[[6,"Menu"]]})",
             "error a Menu cannot be an item of another menu; use a Submenu"),
        call("home", "plugin:menu|append", R"({"rid":5,"items":[5]})", "error a menu cannot hold itself"),
        call("home", "plugin:menu|new", R"({"kind":"Submenu","options":{"id":"outer","text":"Outer","items":[5]}})",
             R"(ok {"id":"outer","rid":7})"),
        call("home", "plugin:menu|append", R"({"rid":5,"items":[7]})", "error a menu cannot hold itself"),
        call("home", "plugin:menu|insert", R"({"rid":5,"items":[{"id":"late","text":"Late"}],"position":9})",
             "error position 9 is beyond the menu's 4 items"),
        call("home", "plugin:menu|prepend", R"({"rid":5,"items":[{"id":"first","text":"First"}]})", "ok null"),
        call("home", "plugin:menu|remove_at", R"({"rid":5,"position":3})",
             R"(ok {"id":"menu-item-3","kind":"Predefined","rid":3})"),
        call("home", "plugin:menu|remove_at", R"({"rid":5,"position":30})", "ok null"),
        call("home", "plugin:menu|popup", R"({"rid":5})", "ok null", "popup home 4 at pointer"),
        call("home", "plugin:menu|popup", R"({"rid":5,"at":{"Physical":{"x":10,"y":20}}})", "ok null", "popup home 4 at 10,20"),
        call("home", "plugin:menu|popup", R"({"rid":5,"window":"nope"})", "error no window labelled nope"),
        call("home", "plugin:menu|set_as_help_menu_for_nsapp", R"({"rid":6})", "error the application's Help menu exists only on macOS"),
        call("home", "plugin:menu|new", R"({"kind":"Predefined","options":{"item":"Services"}})",
             "error the Services menu exists only on macOS"),
        call("home", "plugin:menu|new", R"({"kind":"Gadget"})", "error unknown menu kind Gadget"),
        call("home", "plugin:resources|close", R"({"rid":1})", "ok null", "window-menu home 1"),
        call("home", "plugin:menu|items", R"({"rid":5})",
             R"(ok [{"id":"first","kind":"MenuItem","rid":8},{"id":"wrap","kind":"Check","rid":2},)"
             R"({"id":"menu-item-4","kind":"Predefined","rid":4}])"),
        call("home", "plugin:menu|set_as_app_menu", R"({"rid":6})", "ok null", "menu-bar 1"),
        call("home", "plugin:menu|set_as_app_menu", R"({"rid":6})", R"(ok {"id":"main","rid":6})"),

        call("home", "plugin:image|new", R"({"rgba":[0,0,0,255],"width":1,"height":1})", "ok 9"),
        call("home", "plugin:tray|new", R"({"options":{"id":"page","tooltip":"Hi","menu":5}})", R"(ok {"id":"page","rid":10})",
             "tray-put page icon=shell visible=yes items=3 tooltip=Hi title="),
        call("home", "plugin:tray|new", R"({"options":{"id":"page"}})", "error a tray icon with id page exists already"),
        call("home", "plugin:tray|new", R"({"options":{"id":"app.lumenweaver.core"}})",
             "error a tray icon with id app.lumenweaver.core exists already"),
        call("home", "plugin:tray|get_by_id", R"({"id":"page"})", R"(ok {"id":"page","rid":10})"),
        call("home", "plugin:tray|get_by_id", R"({"id":"app.lumenweaver.core"})", "ok null"),
        call("home", "plugin:tray|set_icon", R"({"rid":10,"icon":9})", "ok null",
             "tray-put page icon=1x1 visible=yes items=3 tooltip=Hi title="),
        call("home", "plugin:tray|set_title", R"({"rid":10,"title":"3 new"})", "ok null",
             "tray-put page icon=1x1 visible=yes items=3 tooltip=Hi title=3 new"),
        call("home", "plugin:tray|set_visible", R"({"rid":10,"visible":false})", "ok null",
             "tray-put page icon=1x1 visible=no items=3 tooltip=Hi title=3 new"),
        call("home", "plugin:tray|set_menu", R"({"rid":10,"menu":null})", "ok null",
             "tray-put page icon=1x1 visible=no items=0 tooltip=Hi title=3 new"),
        call("home", "plugin:tray|set_menu", R"({"rid":10,"menu":2})", "error a tray shows a Menu or a Submenu, not a Check"),
        call("home", "plugin:tray|set_icon_as_template", R"({"rid":10,"asTemplate":true})",
             "error template tray icons exist only on macOS"),
        call("home", "plugin:tray|set_icon_with_as_template", R"({"rid":10,"icon":null,"asTemplate":false})", "ok null",
             "tray-put page icon=shell visible=no items=0 tooltip=Hi title=3 new"),
        call("home", "plugin:tray|set_show_menu_on_left_click", R"({"rid":10,"onLeft":true})", "ok null"),
        call("home", "plugin:tray|set_show_menu_on_left_click", R"({"rid":10,"onLeft":false})",
             "error the tray menu here always opens on a click"),
        call("home", "plugin:tray|set_temp_dir_path", R"({"rid":10,"path":"/tmp/x"})",
             "error the tray keeps its pictures in the shell's own runtime folder"),
        call("home", "plugin:tray|remove_by_id", R"({"id":"page"})", "ok null", "tray-removed page"),
        call("home", "plugin:tray|get_by_id", R"({"id":"page"})", "ok null"),
        call("home", "plugin:tray|remove_by_id", R"({"id":"page"})", "error no tray icon with id page"),
        call("home", "plugin:tray|new", "{}", R"(ok {"id":"tray-11","rid":11})"),
        call("home", "plugin:resources|close", R"({"rid":11})", "ok null", "tray-removed tray-11"),
        // A predefined item acts on the window whose menu held it: in the application's menu bar,
        // the focused one.
        click("menu-item-4", "window-destroyed work"),
    });
}

}  // namespace
}  // namespace lwcore
