/*
 * Runs the built service as a child process and observes it from outside: through HTTP, its output
 * files, its exit status and /proc. start() builds the folders, environment and spawn settings;
 * wait_for_banner() then polls output and health until the service can take requests. Every exit
 * is collected by wait_exit() or the destructor, and the stored exit code tells the other methods
 * that the pid is no longer theirs. Requests go through curl, or through a plain socket when the
 * exact bytes matter.
 */
#include "support/service_process.hpp"

#include <curl/curl.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>
#include "support/built_program.hpp"

extern char** environ;

namespace rediru::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Curl aborts the transfer when a callback reports fewer bytes than it was given, so the full
// count is returned.
size_t collect_body(char* p, size_t s, size_t n, void* out) {
    static_cast<std::string*>(out)->append(p, s * n);
    return s * n;
}

// One header line into `headers`: its name in lower case, its value trimmed.
void add_header(std::string_view line, std::map<std::string, std::string>& headers) {
    auto colon = line.find(':');
    // Lines without a colon, such as a plain status line or the blank line ending the head, are
    // skipped.
    if (colon != std::string_view::npos) {
        std::string name(line.substr(0, colon));
        for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        std::string value(line.substr(colon + 1));
        while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.erase(0, 1);
        while (!value.empty() && (value.back() == '\r' || value.back() == '\n' || value.back() == ' ')) value.pop_back();
        headers[name] = value;
    }
}

size_t collect_header(char* p, size_t s, size_t n, void* out) {
    add_header(std::string_view(p, s * n), *static_cast<std::map<std::string, std::string>*>(out));
    return s * n;
}

}  // namespace

HttpReply http_request(std::uint16_t port, const std::string& method, const std::string& target,
                       const HeaderList& headers, const std::optional<std::string>& body,
                       std::chrono::milliseconds timeout) {
    HttpReply reply;
    CURL* h = curl_easy_init();
    std::string url = "http://127.0.0.1:" + std::to_string(port) + target;
    curl_slist* list = nullptr;
    // Curl copies each string into the list, so the temporary may die here; the list itself must
    // live until the transfer is over.
    for (auto& [name, value] : headers) list = curl_slist_append(list, (name + ": " + value).c_str());
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
    // Keeps a proxy set in the test runner's environment from catching loopback requests.
    curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, list);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, collect_body);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &reply.body);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, collect_header);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &reply.headers);
    // CURLOPT_CUSTOMREQUEST changes only the method word; without this curl would wait for the
    // body that a HEAD reply's Content-Length announces.
    if (method == "HEAD") curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
    if (body) {
        // Curl keeps this pointer without copying, which works because `body` outlives the
        // transfer. The explicit size lets the body contain zero bytes.
        curl_easy_setopt(h, CURLOPT_POSTFIELDS, body->data());
        curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
    }
    CURLcode rc = curl_easy_perform(h);
    if (rc == CURLE_OK)
        curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &reply.status);
    else
        reply.error = curl_easy_strerror(rc);
    curl_slist_free_all(list);
    curl_easy_cleanup(h);
    return reply;
}

HttpReply raw_http_request(std::uint16_t port, std::string_view request, std::chrono::milliseconds timeout) {
    HttpReply reply;
    int fd = connect_loopback(port, timeout);
    // MSG_NOSIGNAL turns a connection closed by the service into an error instead of a SIGPIPE
    // that would end the test runner.
    if (fd < 0 || send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
        reply.error = std::strerror(errno);
        if (fd >= 0) close(fd);
        return reply;
    }
    std::string raw;
    char chunk[4096];
    ssize_t n;
    while ((n = recv(fd, chunk, sizeof chunk, 0)) > 0) raw.append(chunk, static_cast<std::size_t>(n));
    // Taken before close(), which may change errno. A receive result of 0 means the service closed
    // the connection.
    const bool timed_out = n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
    close(fd);
    auto end = raw.find("\r\n\r\n");
    if (!raw.starts_with("HTTP/1.1 ") || end == std::string::npos) {
        reply.error = std::string(timed_out ? "no complete reply in time: " : "no complete reply: ") + raw;
        return reply;
    }
    read_reply_head(raw, end, reply);
    // Skips the four bytes of the blank line. The body stays as it was sent, so a chunked reply
    // still has its chunk sizes in it.
    reply.body = raw.substr(end + 4);
    return reply;
}

void read_reply_head(const std::string& raw, std::size_t end, HttpReply& reply) {
    // Needs `raw` to begin with "HTTP/1.1 ", whose nine characters are skipped; the number ends at
    // the next space.
    reply.status = std::strtol(raw.c_str() + 9, nullptr, 10);
    std::size_t line = raw.find("\r\n") + 2;
    // For "HTTP/1.1 200 X", "A: b" and a blank line, `end` is 20: the first header starts at 16,
    // its line ends at 20, and the next start, 22, ends the loop. A head without headers never
    // enters it.
    while (line < end) {
        std::size_t next = raw.find("\r\n", line);
        add_header(std::string_view(raw).substr(line, next - line), reply.headers);
        line = next + 2;
    }
}

int connect_loopback(std::uint16_t port, std::chrono::milliseconds timeout) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    // Splits milliseconds into seconds and microseconds: 1500 gives 1 and 500000. Zero means no
    // limit for these socket options.
    timeval tv{static_cast<time_t>(timeout.count() / 1000), static_cast<suseconds_t>(timeout.count() % 1000 * 1000)};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// A time-out and a closed connection both end the loop, so the caller gets whatever arrived and
// can't tell which it was. `fd` stays open and remains the caller's.
std::string read_until_closed(int fd) {
    std::string raw;
    char chunk[4096];
    for (ssize_t n; (n = recv(fd, chunk, sizeof chunk, 0)) > 0;) raw.append(chunk, static_cast<std::size_t>(n));
    return raw;
}

namespace {

bool removed_by_default(const std::string& name) {
    return name.starts_with("LW_") || name.starts_with("ROVOZE_") || name.starts_with("TESSERY") ||
           name.starts_with("XDG_") || name == "USERPROFILE" || name == "HOME";
}

// A file that cannot be opened reads as empty text.
std::string read_whole(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

}  // namespace

std::size_t trace_passings(const std::string& trace, std::string_view point) {
    const std::string text = read_whole(trace);
    // The newline here and the check before each match make only whole lines count: for "a", the
    // lines "a", "ba", "a" give 2. A last line still without its newline is left out.
    const std::string line = std::string(point) + "\n";
    std::size_t n = 0;
    for (auto at = text.find(line); at != std::string::npos; at = text.find(line, at + 1))
        if (at == 0 || text[at - 1] == '\n') ++n;
    return n;
}

ServiceProcess ServiceProcess::start(const fdn::test::TempDir& tmp, const EnvChanges& changes,
                                     const std::vector<std::string>& launcher) {
    ServiceProcess p;
    p.root_ = tmp.path();
    // What a test planted at one of these paths (a link, a file) stays for the service to meet.
    for (auto sub : {"home", "base", "state", "xdg/data", "xdg/config", "xdg/cache", "xdg/state"})
        if (!fs::exists(fs::symlink_status(fs::path(p.root_) / sub))) fs::create_directories(fs::path(p.root_) / sub);

    // Filled in layers, later ones overwriting earlier: the inherited variables that pass the
    // filter, the test defaults, then the caller's changes.
    std::map<std::string, std::string> env;
    for (char** e = environ; *e; ++e) {
        std::string kv(*e);
        auto eq = kv.find('=');
        if (eq == std::string::npos) continue;
        std::string name = kv.substr(0, eq);
        if (!removed_by_default(name)) env[name] = kv.substr(eq + 1);
    }
    p.port_ = p.reserved_.port();
    env["HOME"] = p.root_ + "/home";
    env["XDG_DATA_HOME"] = p.root_ + "/xdg/data";
    env["XDG_CONFIG_HOME"] = p.root_ + "/xdg/config";
    env["XDG_CACHE_HOME"] = p.root_ + "/xdg/cache";
    env["XDG_STATE_HOME"] = p.root_ + "/xdg/state";
    env["LW_BASE_ROOT"] = p.base_root();
    env["LW_BASE_STATE_ROOT"] = p.state_root();
    env["LW_BASE_PORT"] = std::to_string(p.port_);
    // A bearer for the runtime facade, as an installed service has one; without it the service
    // reports the facade unconfigured on standard error at every start.
    env["LW_ROVOZE_RUNTIME_TOKEN"] = "test-bearer";
    for (auto& [name, value] : changes) {
        if (value)
            env[name] = *value;
        else
            env.erase(name);
    }
    // When the caller chose another port, requests must follow it; a value that is not a number,
    // such as "abc", leaves port 0.
    if (auto it = env.find("LW_BASE_PORT"); it != env.end() && it->second != std::to_string(p.port_)) {
        try {
            p.port_ = static_cast<std::uint16_t>(std::stoul(it->second));
        } catch (...) {
            p.port_ = 0;
        }
    }
    // All strings are in place before pointers to them are taken, since a growing vector would
    // move them. The same holds for `words` and `argv` below.
    std::vector<std::string> kvs;
    for (auto& [k, v] : env) kvs.push_back(k + "=" + v);
    std::vector<char*> envp;
    for (auto& kv : kvs) envp.push_back(kv.data());
    envp.push_back(nullptr);

    std::string out = p.root_ + "/stdout.txt", err = p.root_ + "/stderr.txt";
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // File actions run in the order added, so the output files are opened before the child changes
    // folder.
    posix_spawn_file_actions_addchdir_np(&fa, p.root_.c_str());
    // The child starts with default signal handling and an empty mask, whatever the test runner set.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &all);
    // Without these flags the mask and the default set above would be ignored.
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    std::vector<std::string> words = launcher;
    words.push_back(rediru_program());
    std::vector<char*> argv;
    for (auto& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    int rc = posix_spawnp(&p.pid_, words.front().c_str(), &fa, &attr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    // posix_spawnp returns the error number instead of setting errno.
    if (rc != 0) throw std::runtime_error("cannot start " + words.front() + ": " + std::strerror(rc));
    return p;
}

// The source gives up its pid, so its destructor won't kill the process that now belongs to the
// new object.
ServiceProcess::ServiceProcess(ServiceProcess&& o) noexcept
    : pid_(std::exchange(o.pid_, -1)),
      exit_code_(o.exit_code_),
      port_(o.port_),
      reserved_(std::move(o.reserved_)),
      root_(std::move(o.root_)) {}

ServiceProcess::~ServiceProcess() {
    // Once an exit code is stored the process has been reaped and its pid may belong to another,
    // so it must not be signalled. Otherwise the wait after the kill leaves no zombie behind.
    if (pid_ > 0 && !exit_code_) {
        kill(pid_, SIGKILL);
        int status = 0;
        waitpid(pid_, &status, 0);
    }
}

std::optional<int> ServiceProcess::wait_exit(std::chrono::milliseconds timeout) {
    // A child can be reaped only once, so later calls answer from the stored code.
    if (exit_code_) return exit_code_;
    fdn::test::eventually([&] {
        int status = 0;
        if (waitpid(pid_, &status, WNOHANG) != pid_) return false;
        // A process ended by SIGKILL, signal 9, gives 137.
        exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        return true;
    }, timeout);
    return exit_code_;
}

bool ServiceProcess::wait_for_banner(std::chrono::milliseconds timeout) {
    bool exited = false;
    const bool ended = fdn::test::eventually([&] {
        exited = wait_exit(0ms).has_value();
        // The port is tried only after five complete lines are out, and any HTTP status counts as
        // an answer. An exit also ends the polling, so `exited` keeps it from passing as success.
        return exited || (stdout_lines().size() >= 5 && http_request(port_, "GET", "/api/health").status != 0);
    }, timeout);
    return ended && !exited;
}

std::size_t ServiceProcess::open_sockets() const {
    std::size_t sockets = 0;
    std::error_code ec;
    for (fs::directory_iterator it("/proc/" + std::to_string(pid_) + "/fd", ec), end; !ec && it != end;
         it.increment(ec)) {
        std::error_code link_ec;
        // Socket links read "socket:[inode]". A descriptor closed since the listing gives an empty
        // link and is not counted.
        if (fs::read_symlink(it->path(), link_ec).string().starts_with("socket:")) ++sockets;
    }
    return sockets;
}

std::size_t ServiceProcess::threads() const {
    std::size_t n = 0;
    std::error_code ec;
    for (fs::directory_iterator it("/proc/" + std::to_string(pid_) + "/task", ec), end; !ec && it != end;
         it.increment(ec))
        ++n;
    return n;
}

bool ServiceProcess::maps_library(std::string_view file_name) const {
    std::ifstream maps("/proc/" + std::to_string(pid_) + "/maps");
    std::stringstream text;
    text << maps.rdbuf();
    // The leading slash ties the match to the start of a name: "libarchive.so" matches
    // "/usr/lib/libarchive.so.13" but not "/usr/lib/xlibarchive.so".
    return text.str().find("/" + std::string(file_name)) != std::string::npos;
}

std::size_t ServiceProcess::memory_kib(std::string_view field) const {
    std::ifstream status("/proc/" + std::to_string(pid_) + "/status");
    // The colon demands the full field name. From "VmRSS:   1234 kB" the parse starts after the
    // colon, skips the blanks and stops at the unit, giving 1234.
    for (std::string line; std::getline(status, line);)
        if (line.starts_with(std::string(field) + ":")) return std::strtoul(line.c_str() + field.size() + 1, nullptr, 10);
    return 0;
}

void ServiceProcess::send_signal(int sig) {
    if (pid_ > 0 && !exit_code_) kill(pid_, sig);
}

std::optional<int> ServiceProcess::stop() {
    // Does nothing if the exit was already collected; wait_exit() then returns the stored code.
    send_signal(SIGINT);
    return wait_exit();
}

std::string ServiceProcess::stdout_text() const { return read_whole(root_ + "/stdout.txt"); }
std::string ServiceProcess::stderr_text() const { return read_whole(root_ + "/stderr.txt"); }

std::vector<std::string> ServiceProcess::stdout_lines() const {
    std::vector<std::string> lines;
    std::string text = stdout_text();
    std::size_t start = 0;
    // Text after the last newline is left out, so a half-written line never counts towards the
    // banner.
    for (std::size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1)
        lines.push_back(text.substr(start, nl - start));
    return lines;
}

}  // namespace rediru::testing
