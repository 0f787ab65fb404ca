#include "support/fake_service.hpp"

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "foundation/process.hpp"
#include "support/eventually.hpp"
#include "support/loopback.hpp"

namespace lwcore::test {

namespace fs = std::filesystem;

// Only words of the form --name=value count, split at the first "=", so --body=a=b gives the body
// a=b. The idle interval keeps the process alive under --never=1, where no listener would. With
// --healthy-replies=2 the counter passes as 0 and 1, and the third request gets 503.
std::string_view fake_service_script() {
    return R"JS('use strict';
const http = require('http'), fs = require('fs'), cp = require('child_process');
const o = {};
for (const a of process.argv.slice(2)) {
  const i = a.indexOf('=');
  if (a.startsWith('--') && i > 2) o[a.slice(2, i)] = a.slice(i + 1);
}
if (o.say !== undefined) process.stdout.write(o.say + '\n');
if (o.dump) fs.writeFileSync(o.dump, JSON.stringify({pid: process.pid, argv: process.argv, cwd: process.cwd(), env: process.env}));
const ignoreTerm = o['ignore-term'] !== undefined;
for (const s of ['SIGTERM', 'SIGINT']) {
  process.on(s, () => {
    if (o.signals) fs.appendFileSync(o.signals, s + '\n');
    if (!(ignoreTerm && s === 'SIGTERM')) process.exit(0);
  });
}
if (o.grandchild) {
  const c = cp.spawn(process.execPath, ['-e', 'setInterval(() => {}, 1000)'], {stdio: 'ignore'});
  fs.writeFileSync(o.grandchild, String(c.pid));
}
// Each writes its own pid, whole (through a rename), once it runs.
const keepRunning = 'const [f] = process.argv.slice(1); require("fs").writeFileSync(f + ".tmp", String(process.pid));' +
  ' require("fs").renameSync(f + ".tmp", f); setInterval(() => {}, 1000);';
if (o.detached) cp.spawn(process.execPath, ['-e', keepRunning, o.detached], {detached: true, stdio: 'ignore'});
if (o.daemon) {
  // Forked twice and in a session of its own: the shell between ends at once, so the daemon has
  // left its parent and its group.
  cp.spawn('/bin/sh', ['-c', 'setsid "$0" -e "$1" "$2" </dev/null >/dev/null 2>&1 &', process.execPath, keepRunning,
                       o.daemon], {stdio: 'ignore'});
}
if (o.exit !== undefined) process.exit(Number(o.exit));
const status = Number(o.status || 200);
const body = o['body-file'] !== undefined ? fs.readFileSync(o['body-file'], 'utf8')
  : o.body !== undefined ? o.body : '{"ok":true}';
setInterval(() => {}, 1000);
if (o.never === undefined) {
  setTimeout(() => {
    let replies = 0;
    const limit = o['healthy-replies'] !== undefined ? Number(o['healthy-replies']) : Infinity;
    http.createServer((q, r) => {
      r.writeHead(replies++ < limit ? status : 503, {'content-type': 'application/json'});
      r.end(body);
    })
      .listen(Number(o.port), '127.0.0.1');
  }, Number(o['late-ms'] || 0));
}
)JS";
}

void write_fake_service(const fs::path& path) {
    fs::create_directories(path.parent_path());
    // The temporary stream is closed at the end of this statement, so the script is complete on
    // disk when the function returns.
    std::ofstream(path, std::ios::binary) << fake_service_script();
}

bool wait_for_listener(unsigned short port) {
    return fdn::test::eventually([&] {
        // A new socket for each attempt: after a failed connect the state of the old one is
        // unspecified.
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const sockaddr_in a = fdn::test::loopback_address(port);
        const bool open = ::connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0;
        ::close(fd);
        return open;
    });
}

namespace {

// Whether a thread of the process still runs. A killed process's first thread may be a zombie while
// others are still ending, and the last of them to end closes its files (its listening sockets too).
bool some_thread_runs(int pid) {
    // The task folder disappears when the process does; with the error code this ends the loop and
    // counts as no running thread instead of throwing.
    std::error_code ec;
    for (fs::directory_iterator it("/proc/" + std::to_string(pid) + "/task", ec), end; !ec && it != end;
         it.increment(ec)) {
        std::ifstream in(it->path() / "stat");
        std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        // The name in parentheses may itself contain ")", so the last one ends it, and the state
        // letter stands two further: in "7 (a) b) S" they are at 7 and 9.
        const auto name_end = stat.rfind(')');
        if (name_end != std::string::npos && name_end + 2 < stat.size() && stat[name_end + 2] != 'Z' &&
            stat[name_end + 2] != 'X')
            return true;
    }
    return false;
}

}  // namespace

bool process_gone(int pid) {
    return fdn::test::eventually([&] { return !fdn::process_alive(pid) && !some_thread_runs(pid); });
}

std::optional<std::string> wait_for_file(const fs::path& path) {
    std::optional<std::string> text;
    fdn::test::eventually([&] {
        std::ifstream in(path, std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        // Empty content counts as not written yet. A writer that fills its file in steps can still
        // be read halfway, which the script's keepRunning avoids by renaming a finished file into
        // place.
        if (in && !s.str().empty()) text = s.str();
        return text.has_value();
    });
    return text;
}

}  // namespace lwcore::test
