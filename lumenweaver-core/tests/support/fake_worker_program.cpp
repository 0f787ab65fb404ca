/*
 * Generates a shell script that stands in for the worker's program and talks to the test only
 * through files in one folder. behave() writes the files that steer a run, the script writes its
 * records, and the accessors read those afresh on each call. Nothing locks the folder, so records
 * are settled only once a run has ended or wait_until_paused() has shown that it is held; resume()
 * then lets it go on.
 */
#include "support/fake_worker_program.hpp"

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "support/eventually.hpp"

namespace lwcore::test {
namespace fs = std::filesystem;

namespace {

// A missing file reads as empty text, so before the first run the numeric accessors give 0 and the
// others empty results.
std::string read_all(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

void write_all(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << text;
}

std::vector<std::string> split_nul(const std::string& text) {
    std::vector<std::string> parts;
    std::size_t from = 0;
    // Each entry ends with a NUL, so an empty argument is kept as an empty string, and text after
    // the last NUL, an entry still being written, is dropped.
    for (std::size_t at; (at = text.find('\0', from)) != std::string::npos; from = at + 1)
        parts.push_back(text.substr(from, at - from));
    return parts;
}

// Single-quoted for sh.
std::string quoted(const std::string& text) {
    // A quote inside closes the string, adds an escaped quote and opens it again: it's becomes
    // 'it'\''s'.
    std::string q = "'";
    for (char c : text) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

}  // namespace

FakeWorkerProgram::FakeWorkerProgram(fs::path folder) : folder_(std::move(folder)) {
    fs::create_directories(folder_);
    // The script reads out, err and code without checking that they exist, so they must be there
    // before the first run.
    behave({});
}

void FakeWorkerProgram::install_at(const fs::path& path) const {
    const std::string d = quoted(folder_.string());
    // The old holder record goes early, so holder_pid() cannot report an earlier run's process.
    // Copying standard input lasts until the caller closes it, and the subcommand's work, the
    // pause and the output come only after that. The subcommand is the first matching word,
    // wherever it stands, since Node's options may come before it. Output, errors and exit code
    // are read after the pause, so changes made while a run is held still apply to it.
    write_all(path, "#!/bin/sh\n"
                    "d=" + d + "\n"
                    "n=$(cat \"$d/runs\" 2>/dev/null || echo 0)\n"
                    "echo $((n + 1)) > \"$d/runs\"\n"
                    "echo $$ > \"$d/pid\"\n"
                    "rm -f \"$d/holder\"\n"
                    ": > \"$d/args\"\n"
                    "for a in \"$@\"; do printf '%s\\0' \"$a\" >> \"$d/args\"; done\n"
                    "echo \"$*\" >> \"$d/history\"\n"
                    "/usr/bin/env -0 > \"$d/environ\"\n"
                    "cat > \"$d/input\"\n"
                    "sub=; for a in \"$@\"; do case \"$a\" in onboard|recover-device|up) sub=$a; break;; esac; done\n"
                    "h=\"${ROVOZE_WORKER_HOME:-$HOME/.rovoze-worker}\"\n"
                    "case \"$sub\" in\n"
                    "onboard|recover-device) if [ -e \"$d/config\" ]; then mkdir -p \"$h\"; cp \"$d/config\" \"$h/config.json\"; fi;;\n"
                    "up) mkdir -p \"$HOME/.rovoze\"; printf '{\"startedFrom\":\"%s\"}' \"$h\" > \"$HOME/.rovoze/up.json\"\n"
                    "  case \" $* \" in *' --primary '*) mkdir -p \"$h\"; printf 'private' > \"$h/authority-receipt-ed25519.pem\"\n"
                    "    printf -- '-----BEGIN PUBLIC KEY-----\\nMCowBQYDK2VwAyEA\\n-----END PUBLIC KEY-----\\n' > \"$h/authority-receipt-ed25519.pem.pub\";; esac;;\n"
                    "esac\n"
                    "if [ -e \"$d/pause\" ]; then : > \"$d/paused\"; i=0\n"
                    "  while [ ! -e \"$d/resume\" ] && [ $i -lt 3000 ]; do sleep 0.1; i=$((i + 1)); done; fi\n"
                    "cat \"$d/out\"\n"
                    "cat \"$d/err\" >&2\n"
                    "if [ -e \"$d/hold\" ]; then sleep 300 & echo $! > \"$d/holder\"; fi\n"
                    "exit $(cat \"$d/code\")\n");
    fs::permissions(path, fs::perms::owner_all);
}

void FakeWorkerProgram::install_node_at(const fs::path& path) {
    // exec keeps the process id, so the pid the script records is that of the process the caller
    // started as Node.
    write_all(path, "#!/bin/sh\n"
                    "if [ \"$1\" != --preserve-symlinks ] || [ \"$2\" != --preserve-symlinks-main ]; then\n"
                    "  echo \"fake node: unexpected words: $*\" >&2; exit 90\n"
                    "fi\n"
                    "exec /bin/sh \"$3\" \"$@\"\n");
    fs::permissions(path, fs::perms::owner_all);
}

void FakeWorkerProgram::behave(const WorkerBehaviour& behaviour) const {
    write_all(folder_ / "out", behaviour.out);
    write_all(folder_ / "err", behaviour.err);
    write_all(folder_ / "code", std::to_string(behaviour.exit_code));
    // The script tests only whether config exists, so an empty file would still be copied over the
    // worker's config.json.
    if (behaviour.config.empty()) fs::remove(folder_ / "config");
    else write_all(folder_ / "config", behaviour.config);
    if (behaviour.leave_holder) write_all(folder_ / "hold", "");
    else fs::remove(folder_ / "hold");
    // Marks of an earlier pause must go: a leftover resume would let the next run straight
    // through, and a leftover paused would end wait_until_paused() before that run arrives. A run
    // already held stays held until resume().
    fs::remove(folder_ / "paused");
    fs::remove(folder_ / "resume");
    if (behaviour.pause) write_all(folder_ / "pause", "");
    else fs::remove(folder_ / "pause");
}

std::vector<std::string> FakeWorkerProgram::history() const {
    std::vector<std::string> lines;
    std::istringstream in(read_all(folder_ / "history"));
    // An argument containing a line feed spreads its run over several entries; args() keeps it
    // whole.
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

bool FakeWorkerProgram::wait_until_paused() const {
    // Bounded: a run that never comes ends the wait; a slow machine only makes it longer.
    return fdn::test::eventually([&] { return fs::exists(folder_ / "paused"); }, std::chrono::seconds(60));
}

void FakeWorkerProgram::resume() const { write_all(folder_ / "resume", ""); }

int FakeWorkerProgram::runs() const { return std::atoi(read_all(folder_ / "runs").c_str()); }
std::vector<std::string> FakeWorkerProgram::args() const { return split_nul(read_all(folder_ / "args")); }
std::string FakeWorkerProgram::input() const { return read_all(folder_ / "input"); }

std::map<std::string, std::string> FakeWorkerProgram::environment() const {
    std::map<std::string, std::string> vars;
    for (const auto& entry : split_nul(read_all(folder_ / "environ"))) {
        // Split at the first "=", so A=b=c gives A the value b=c.
        const auto eq = entry.find('=');
        if (eq != std::string::npos) vars[entry.substr(0, eq)] = entry.substr(eq + 1);
    }
    return vars;
}

int FakeWorkerProgram::pid() const { return std::atoi(read_all(folder_ / "pid").c_str()); }
int FakeWorkerProgram::holder_pid() const { return std::atoi(read_all(folder_ / "holder").c_str()); }

}  // namespace lwcore::test
