#pragma once
// What the every-step crash tests share: the failure points a traced run passed, each with the count
// that names its passing; a shell of the sandbox running in the background; and listings of folders
// by which two states are compared.
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "foundation/process.hpp"
#include "support/eventually.hpp"
#include "support/shell_sandbox.hpp"

namespace lwcore::test {

namespace fs = std::filesystem;

// One passing of a point: its name and which passing of that name it was (from 1).
struct Passing {
    std::string name;
    unsigned nth = 1;
    std::string spec() const { return name + ":" + std::to_string(nth); }
};

inline std::vector<std::string> trace_lines(const fs::path& trace) {
    std::vector<std::string> lines;
    const std::string text = fs::exists(trace) ? read_file(trace) : std::string();
    for (std::size_t at = 0; at < text.size();) {
        const auto end = text.find('\n', at);
        if (end == std::string::npos) break;
        lines.push_back(text.substr(at, end - at));
        at = end + 1;
    }
    return lines;
}

// The passings of the trace's lines [from, to), counted from its first line.
inline std::vector<Passing> passings_in(const std::vector<std::string>& lines, std::size_t from = 0,
                                        std::size_t to = std::string::npos) {
    std::map<std::string, unsigned> seen;
    std::vector<Passing> out;
    for (std::size_t i = 0; i < lines.size() && i < to; ++i) {
        const unsigned nth = ++seen[lines[i]];
        if (i >= from) out.push_back({lines[i], nth});
    }
    return out;
}

// Every entry below `root`, links not followed, in order: "path/" for a folder, "path -> target" for
// a link and, with `contents`, "path = bytes" for a file (else the path alone).
inline std::vector<std::string> listing(const fs::path& root, bool contents) {
    std::vector<std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(root)) {
        const std::string rel = e.path().lexically_relative(root).string();
        if (e.is_symlink()) out.push_back(rel + " -> " + fs::read_symlink(e.path()).string());
        else if (e.is_directory()) out.push_back(rel + "/");
        else out.push_back(contents ? rel + " = " + read_file(e.path()) : rel);
    }
    std::sort(out.begin(), out.end());
    return out;
}

// What differs from `expected`: "+entry" for an entry only `actual` has, "-entry" for one it lacks.
inline std::vector<std::string> listing_change(const std::vector<std::string>& expected,
                                               const std::vector<std::string>& actual) {
    std::vector<std::string> out;
    for (const auto& e : actual)
        if (!std::binary_search(expected.begin(), expected.end(), e)) out.push_back("+" + e);
    for (const auto& e : expected)
        if (!std::binary_search(actual.begin(), actual.end(), e)) out.push_back("-" + e);
    return out;
}

inline void copy_tree(const fs::path& from, const fs::path& to) {
    fs::remove_all(to);
    fs::copy(from, to, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
}

// The shell of a sandbox started with `args` in the background, its output appended to files.
class BackgroundShell {
public:
    BackgroundShell(const ShellSandbox& box, std::vector<std::string> args, const std::map<std::string, std::string>& extra,
                    const fs::path& out)
        : out_(out) {
        fdn::ProcessSpec spec;
        spec.program = shell_program().string();
        spec.args = std::move(args);
        spec.inherit_environment = false;
        auto env = box.env();
        for (const auto& [k, v] : extra) env[k] = v;
        for (const auto& [k, v] : env) spec.set_env.emplace_back(k, v);
        spec.working_dir = box.root().string();
        spec.stdout_to = fdn::Output::append_to(out.string());
        spec.stderr_to = fdn::Output::append_to(out.string() + ".err");
        spec.kill_with_parent = true;
        auto started = fdn::start_process(spec);
        if (started) child_.emplace(std::move(*started));
    }
    BackgroundShell(const BackgroundShell&) = delete;
    BackgroundShell& operator=(const BackgroundShell&) = delete;
    ~BackgroundShell() {
        if (child_) (void)child_->kill_tree();
    }

    std::string out() const { return fs::exists(out_) ? read_file(out_) : std::string(); }
    std::string err() const { return fs::exists(out_.string() + ".err") ? read_file(out_.string() + ".err") : std::string(); }

    // Whether the output came to end with `text` while the shell ran (bounded for a hung shell only).
    bool wait_for_output(const std::string& text) {
        if (!child_) return false;
        fdn::test::eventually([&] {
            if (out().ends_with(text)) return true;
            auto polled = child_->poll();
            return !polled || polled->has_value();  // ended
        }, std::chrono::seconds(60));
        return out().ends_with(text);
    }
    // The exit code (128 + N for signal N) once the shell has ended by itself.
    int wait() { return child_ ? child_->wait().value_or(-1) : -1; }
    // Ctrl-C, then the exit code.
    int interrupt() {
        if (!child_) return -1;
        (void)::kill(child_->pid(), SIGINT);
        return wait();
    }

private:
    fs::path out_;
    std::optional<fdn::ChildProcess> child_;
};

}  // namespace lwcore::test
