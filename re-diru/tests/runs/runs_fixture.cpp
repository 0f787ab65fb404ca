/*
 * Puts a service on a temporary folder and reads back what its runs leave on disk.
 * RunsService::start writes the fake runner and the catalog, then starts the process and waits for
 * its banner; run, mount and lease_ids reach it over HTTP through svc, so they need a successful
 * start first. process_alive, event_lines and grandchild_of answer a missing file with false or an
 * empty value, which lets tests poll them while a run is still getting under way.
 */
#include "runs_fixture.hpp"

#include <fstream>
#include <sstream>

#include "support/git_fixture.hpp"

namespace rediru::testing {

namespace fs = std::filesystem;
namespace json = fdn::json;

namespace {

// The raw string has a delimiter of its own because the script contains )" itself. The script's
// order matters: the status step reads run.json, so the FIFOs are made only after it, as opening a
// FIFO for reading would block.
constexpr const char* kFakeRunner = R"js(import fs from 'node:fs';
import path from 'node:path';
import { execFileSync, spawn } from 'node:child_process';

const argv = process.argv.slice(2);
const opt = {};
for (let i = 0; i + 1 < argv.length; i += 2) opt[argv[i]] = argv[i + 1];
const dir = opt['--run-dir'];
const p = opt['--params-json'] ? JSON.parse(opt['--params-json']) : {};
// Tests poll for these files and read them as soon as they appear: they appear whole.
const writeWhole = (name, text) => {
  fs.writeFileSync(path.join(dir, name + '.tmp'), text);
  fs.renameSync(path.join(dir, name + '.tmp'), path.join(dir, name));
};
writeWhole('runner-seen.json', JSON.stringify({ argv: process.argv.slice(1), env: process.env }));
for (const line of p.events ?? []) fs.appendFileSync(path.join(dir, 'events.jsonl'), line + '\n');
if (p.grandchild === 'daemon') {
  // Forked twice: the shell that starts it ends at once, so the daemon has left its parent.
  spawn('sh', ['-c', '"$0" -e "setInterval(() => {}, 1000000)" </dev/null >/dev/null 2>&1 & ' +
               'echo $! > grandchild.pid.tmp; mv grandchild.pid.tmp grandchild.pid', process.execPath],
        { cwd: dir, stdio: 'ignore' });
} else if (p.grandchild) {
  const g = spawn(process.execPath, ['-e', 'setInterval(() => {}, 1000000)'],
                  { detached: p.grandchild === 'detached', stdio: 'ignore' });
  writeWhole('grandchild.pid', String(g.pid));
}
if (p.status) {
  const record = JSON.parse(fs.readFileSync(path.join(dir, 'run.json'), 'utf8'));
  record.status = p.status;
  fs.writeFileSync(path.join(dir, 'run.json'), JSON.stringify(record, null, 1));
}
for (const name of p.fifos ?? []) {
  fs.rmSync(path.join(dir, name), { force: true });
  execFileSync('mkfifo', [path.join(dir, name)]);
}
const mode = p.mode ?? 'sleep';
if (mode === 'exit') process.exit(p.code ?? 0);
if (mode === 'chatter') setInterval(() => console.log('working'), 100);
else setInterval(() => {}, 1000000);
)js";

}  // namespace


::testing::AssertionResult RunsService::start(const EnvChanges& env, const std::vector<std::string>& launcher) {
    write_fake_runner(tmp / "base");
    write_catalog(apps, {"app1"});
    svc.emplace(ServiceProcess::start(tmp, env, launcher));
    // On failure svc stays set, so what the process wrote to standard error can go into the
    // message.
    if (!svc->wait_for_banner()) return ::testing::AssertionFailure() << svc->stderr_text();
    return ::testing::AssertionSuccess();
}

HttpReply RunsService::run(const std::string& app_id, const std::optional<std::string>& body,
                           const HeaderList& headers) const {
    return http_request(svc->port(), "POST", "/api/zuzod/" + app_id + "/run", headers, body);
}

std::string RunsService::mount(const fs::path& folder) const {
    auto r = svc->post("/api/workspace/mounts", json::to_compact(json::Value::object().set("path", folder.string())),
                       kJsonContent);
    auto parsed = json::parse_value(r.body);
    EXPECT_EQ(r.status, 200) << r.body;
    // Without a mount in the reply the id is empty, and the failed status check has already been
    // recorded.
    if (!parsed || !parsed->find("mount")) return {};
    return parsed->find("mount")->find("mountId")->as_string();
}

std::vector<std::string> RunsService::lease_ids() const {
    std::vector<std::string> ids;
    auto parsed = json::parse_value(svc->get("/api/workspace/mounts").body);
    if (parsed && parsed->find("leases"))
        for (const auto& l : parsed->find("leases")->as_array()) ids.push_back(l.find("leaseId")->as_string());
    return ids;
}

void write_fake_runner(const fs::path& base_root) { write_file(base_root / "runner/zuzod-runner.mjs", kFakeRunner); }

void write_catalog(const fs::path& apps_root, const std::vector<std::string>& app_ids) {
    json::Value apps = json::Value::array();
    for (const auto& id : app_ids) {
        apps.push(json::Value::object().set("appId", id));
        // The fake runner is handed the bundle's path but does not open it, so a few bytes are
        // enough.
        write_file(apps_root / "cat" / id / "app.zuzod", "PK\x03\x04");
    }
    json::Value catalog = json::Value::object().set(
        "categories", json::Value::array().push(json::Value::object().set("id", "cat").set("apps", apps)));
    // Written last: an app that the catalog names already has its bundle, also when a service is
    // running over this folder.
    write_file(apps_root / "catalog-by-category.json", json::to_compact(catalog));
}

// The stat line reads like "4242 (node) S 1 ...", with the state letter two places after the
// closing parenthesis. A program name may hold parentheses and blanks itself, hence the search
// from the end. For a pid that is gone the text is empty and the answer is false.
bool process_alive(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    auto close = text.rfind(')');
    return close != std::string::npos && close + 2 < text.size() && text[close + 2] != 'Z';
}

json::Value read_json(const fs::path& file) {
    // A text that does not parse gives a JSON null.
    auto parsed = json::parse_value(read_file(file));
    return parsed ? *parsed : json::Value();
}

std::vector<std::string> event_lines(const fs::path& run_dir) {
    std::vector<std::string> lines;
    std::ifstream in(run_dir / "events.jsonl");
    // A last line without a newline counts too, and a carriage return stays on its line.
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

std::optional<pid_t> grandchild_of(const fs::path& run_dir) {
    std::ifstream in(run_dir / "grandchild.pid");
    pid_t pid = 0;
    // The runner renames the pid file into place, so a number read here is whole. Pids 0 and 1 are
    // turned down, as neither can be a grandchild.
    if (in >> pid && pid > 1) return pid;
    return std::nullopt;
}

}  // namespace rediru::testing
