#include "transfer/download.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include "foundation/crypto.hpp"
#include "foundation/fs.hpp"
#include "foundation/text.hpp"
#include "foundation/url.hpp"
#include "transfer/fill_text.hpp"
#include "transfer/unpack.hpp"

namespace lwcore {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kInvalidUrl = "invalid pack download URL";
constexpr std::string_view kInvalidProxy = "configured pack download proxy is invalid";

std::string_view trim_space(std::string_view s) {
    const auto first = s.find_first_not_of(" \t\r\n\f\v");
    if (first == std::string_view::npos) return {};
    return s.substr(first, s.find_last_not_of(" \t\r\n\f\v") - first + 1);
}

std::string bare_host(std::string_view host) {
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    return fdn::ascii_lower(host);
}

std::optional<unsigned> port_number(std::string_view text) {
    if (text.starts_with('+')) text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    unsigned value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size() || value > 65535) return std::nullopt;
    return value;
}

bool no_proxy_matches(std::string_view list, const std::string& host, std::optional<std::uint16_t> port) {
    std::size_t start = 0;
    while (start <= list.size()) {
        std::size_t end = list.find(',', start);
        if (end == std::string_view::npos) end = list.size();
        std::string_view piece = trim_space(list.substr(start, end - start));
        start = end + 1;
        if (piece.empty()) continue;
        if (piece == "*") return true;
        if (piece.starts_with("*.")) piece.remove_prefix(2);
        while (piece.starts_with('.')) piece.remove_prefix(1);
        auto url = fdn::parse_url("http://" + std::string(piece));
        if (!url) continue;
        const std::string piece_host = bare_host(url->host());
        if (!(host == piece_host || (host.size() > piece_host.size() && host.ends_with(piece_host) &&
                                     host[host.size() - piece_host.size() - 1] == '.')))
            continue;
        const auto colon = piece.rfind(':');
        if (colon != std::string_view::npos) {
            if (auto wanted = port_number(piece.substr(colon + 1))) return port && *port == *wanted;
        }
        return true;
    }
    return false;
}

// The proxy value in curl's form, or none when the client cannot use it.
std::optional<std::string> proxy_for_client(std::string value) {
    while (value.ends_with('/')) value.pop_back();
    std::string_view rest = value;
    std::string protocol = "http";
    if (auto sep = rest.find("://"); sep != std::string_view::npos) {
        protocol = fdn::ascii_lower(rest.substr(0, sep));
        rest.remove_prefix(sep + 3);
    }
    if (protocol == "socks") protocol = "socks5";
    if (protocol != "http" && protocol != "socks5" && protocol != "socks4" && protocol != "socks4a")
        return std::nullopt;
    std::string credentials;
    if (auto at = rest.rfind('@'); at != std::string_view::npos) {
        credentials = std::string(rest.substr(0, at + 1));
        rest.remove_prefix(at + 1);
    }
    std::string_view host = rest;
    std::string port = protocol == "http" ? "80" : "1080";
    const auto colon = rest.rfind(':');
    const bool bracketed = rest.starts_with('[');
    if (colon != std::string_view::npos && (!bracketed || colon > rest.find(']'))) {
        host = rest.substr(0, colon);
        auto number = port_number(rest.substr(colon + 1));
        if (!number || rest.substr(colon + 1).starts_with('+')) return std::nullopt;
        port = std::to_string(*number);
    }
    if (host.empty()) return std::nullopt;
    // The host must read as a URL host on its own: no blanks, paths or other stray characters.
    auto check = fdn::parse_url("http://" + std::string(host) + "/");
    if (!check || check->path() != "/" || check->has_credentials() || check->port()) return std::nullopt;
    return protocol + "://" + credentials + std::string(host) + ":" + port;
}

// The refusal of a plain http URL whose host is not loopback (or of a text that is no absolute URL).
std::optional<std::string> insecure_url_refusal(std::string_view url) {
    auto parsed = fdn::parse_url(url);
    if (!parsed || !parsed->has_host()) return std::string(kInvalidUrl);
    if (parsed->scheme() == "https" || (parsed->scheme() == "http" && parsed->has_loopback_host()))
        return std::nullopt;
    return fill("pack download URL must use https: {}", url_for_display(url));
}

constexpr int kAttempts = 3;

// Removes the file; a missing file or a failure is no concern of the caller.
void remove_quietly(const fs::path& p) {
    std::error_code ec;
    fs::remove(p, ec);
}

// One GET of the asset, its body written to `out` and hashed on the way.
struct Attempt {
    const std::string& url;
    std::string_view expected;
    const DownloadProgress& progress;
    const platform::Environment& env;
    const DownloadTiming& timing;

    // The body's digest in hexadecimal. A refused redirect target is final, like a digest mismatch:
    // another attempt meets it again. `sink` names `out` in the texts of failed writes.
    fdn::Result<std::string> fetch(DownloadClient client, int out, const std::string& sink, bool& final) const {
        const std::string shown = url_for_display(url);
        std::uint64_t written = 0;
        fdn::Sha256 digest;
        std::optional<std::string> write_error;
        client.request.body_sink = [&](std::string_view chunk) {
            digest.update(chunk);
            while (!chunk.empty()) {
                const ssize_t n = ::write(out, chunk.data(), chunk.size());
                if (n < 0 && errno == EINTR) continue;
                if (n <= 0) {
                    write_error = fill("cannot write {}: {}", sink, fdn::OsError::from_errno(n < 0 ? errno : EIO).described());
                    return false;
                }
                chunk.remove_prefix(static_cast<std::size_t>(n));
                written += static_cast<std::size_t>(n);
            }
            if (progress) progress(written);
            return true;
        };
        auto response = fdn::http_request(client.request);
        if (write_error) return fdn::fail(*write_error);
        if (!response && response.error().refused_redirect) {
            final = true;
            return fdn::fail(response.error().error());
        }
        if (!response) {
            if (response.error().received && response.error().received->status / 100 == 2)
                return fdn::fail(fdn::Error::context(fill("download interrupted ({})", shown), response.error().error()));
            return fdn::fail(fdn::Error::context(fill("download failed ({})", shown), response.error().error()));
        }
        // Only a 2xx answer carries the asset: a redirect the client does not follow (300, 304) does not.
        if (response->status / 100 != 2)
            return fdn::fail(fill("download failed ({}): HTTP status {}", shown, response->status));
        return fdn::hex_lower(digest.finish());
    }

    fdn::Result<void> check(const std::string& got, bool& final) const {
        if (got == expected) return {};
        final = true;
        return fdn::fail(fill("sha256 mismatch for {}: got {}, expected {}", url_for_display(url), got, expected));
    }

    // Into the file `destination`.
    fdn::Result<void> to_file(const fs::path& destination, bool& final) const {
        remove_quietly(destination);
        DownloadClient client = TRY(download_client_for(url, env, timing));
        const int fd = ::open(destination.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd < 0)
            return fdn::fail(fill("cannot write {}: {}", destination.string(), fdn::OsError::from_errno(errno).described()));
        auto got = fetch(std::move(client), fd, destination.string(), final);
        const int closed = ::close(fd);
        const int close_errno = errno;
        if (!got) return std::unexpected(got.error());
        if (closed != 0)
            return fdn::fail(fill("cannot write {}: {}", destination.string(), fdn::OsError::from_errno(close_errno).described()));
        return check(*got, final);
    }

    // Unpacked into `unpack_dir` while it arrives: the body goes through a pipe to a thread that
    // unpacks it. The unpacker reads the pipe to its end whatever happens, so the download always
    // completes and its digest decides first; unpacked bytes count only once it matched.
    fdn::Result<fs::path> to_unpacked(const fs::path& unpack_dir, std::string_view name, std::string_view unpack_failed,
                                      bool& final) const {
        DownloadClient client = TRY(download_client_for(url, env, timing));
        int pipe_fds[2];
        if (::pipe2(pipe_fds, O_CLOEXEC) != 0)
            return fdn::fail(fill("cannot write {}: {}", unpack_dir.string(), fdn::OsError::from_errno(errno).described()));
        const int from = pipe_fds[0], into = pipe_fds[1];
        // A larger pipe lets the download run ahead of the unpacker by whole chunks; the default size
        // serves too, only with more switches between the two.
        (void)::fcntl(into, F_SETPIPE_SZ, kPipeBytes);
        std::optional<fdn::Result<fs::path>> unpacked;
        std::thread unpacker;
        try {
            unpacker = std::thread([&] {
                unpacked = unpack_stream(from, unpack_dir, name, unpack_failed);
                drain(from);
            });
        } catch (const std::system_error& e) {
            ::close(from);
            ::close(into);
            return fdn::fail(fill("cannot start unpacking {}: {}", unpack_dir.string(), e.what()));
        }
        auto got = fetch(std::move(client), into, unpack_dir.string(), final);
        ::close(into);
        unpacker.join();
        ::close(from);
        if (!got) return std::unexpected(got.error());
        TRY(check(*got, final));
        // A verified archive that does not unpack is final: another attempt would fetch the same bytes.
        if (!*unpacked) final = true;
        return std::move(*unpacked);
    }

    static constexpr int kPipeBytes = 1 << 20;

    static void drain(int fd) {
        std::vector<char> buffer(64 * 1024);
        for (;;) {
            const ssize_t n = ::read(fd, buffer.data(), buffer.size());
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return;
        }
    }
};

}  // namespace

std::string url_for_display(std::string_view url) {
    auto parsed = fdn::parse_url(url);
    if (!parsed || !parsed->has_credentials()) return std::string(url);
    std::string text = parsed->serialize();
    const auto scheme_end = text.find("://");
    const auto at = text.find('@');
    if (scheme_end != std::string::npos && at != std::string::npos && at > scheme_end)
        text.erase(scheme_end + 3, at + 1 - (scheme_end + 3));
    return text;
}

fdn::Result<std::optional<std::string>> choose_download_proxy(std::string_view url, const platform::Environment& env) {
    auto parsed = fdn::parse_url(url);
    if (!parsed || !parsed->has_host()) return fdn::fail(std::string(kInvalidUrl));
    const std::string host = bare_host(parsed->host());
    const auto port = parsed->port_or_default();
    if (parsed->has_loopback_host()) return std::optional<std::string>{};
    std::optional<std::string> no_proxy = env.text("no_proxy");
    if (!no_proxy) no_proxy = env.text("NO_PROXY");
    if (no_proxy && no_proxy_matches(*no_proxy, host, port)) return std::optional<std::string>{};
    std::vector<std::string_view> names;
    if (parsed->scheme() == "https") names = {"https_proxy", "HTTPS_PROXY"};
    else names = {"http_proxy", "HTTP_PROXY"};
    names.push_back("all_proxy");
    names.push_back("ALL_PROXY");
    for (std::string_view name : names) {
        auto value = env.text(name);
        if (!value || trim_space(*value).empty()) continue;
        auto proxy = proxy_for_client(*value);
        if (!proxy) return fdn::fail(std::string(kInvalidProxy));
        return proxy;
    }
    return std::optional<std::string>{};
}

fdn::Result<DownloadClient> download_client_for(std::string_view url, const platform::Environment& env,
                                                const DownloadTiming& timing) {
    if (auto refusal = insecure_url_refusal(url)) return fdn::fail(std::move(*refusal));
    // The first hop's proxy settings are judged before anything is sent; each hop then chooses its own.
    TRY(choose_download_proxy(url, env));
    DownloadClient client;
    fdn::HttpRequest& r = client.request;
    // The client sends it as the URL reader writes it, which is what the checks above judged.
    r.url = std::string(url);
    r.user_agent = std::string(kDownloadUserAgent);
    r.connect_timeout = std::chrono::seconds(30);
    r.total_timeout = std::chrono::milliseconds(0);
    r.stall_timeout = timing.read;
    r.follow_redirects = true;
    r.max_redirects = 5;
    r.redirect_check = insecure_url_refusal;
    r.accept_gzip = true;
    // A redirect may lead to a loopback peer, a host of the no-proxy list or another scheme: each hop
    // has its proxy chosen by the same rules from its own URL. The request holds its own copy of the
    // variables, as it may be sent after the caller's environment is gone.
    r.proxy_for = [env](std::string_view hop) -> fdn::Result<std::string> {
        auto chosen = TRY(choose_download_proxy(hop, env));
        return chosen.value_or("");
    };
    return client;
}

fdn::Result<void> download_verified_asset(std::string_view url, const fs::path& destination,
                                          std::string_view expected_sha256, const DownloadProgress& progress,
                                          const platform::Environment& env, const DownloadTiming& timing) {
    const std::string url_text(url);
    const Attempt attempt{url_text, expected_sha256, progress, env, timing};
    std::string last_error;
    for (int i = 1; i <= kAttempts; ++i) {
        bool final = false;
        auto result = attempt.to_file(destination, final);
        if (result) return {};
        remove_quietly(destination);
        last_error = result.error().message();
        if (final) return fdn::fail(last_error);
    }
    return fdn::fail(fill("{} (after {} attempts)", last_error, kAttempts));
}

fdn::Result<fs::path> download_verified_unpacked(std::string_view url, const fs::path& unpack_dir, std::string_view name,
                                                 std::string_view expected_sha256, std::string_view unpack_failed,
                                                 const DownloadProgress& progress, const platform::Environment& env,
                                                 const DownloadTiming& timing) {
    const std::string url_text(url);
    const Attempt attempt{url_text, expected_sha256, progress, env, timing};
    std::string last_error;
    for (int i = 1; i <= kAttempts; ++i) {
        bool final = false;
        auto result = attempt.to_unpacked(unpack_dir, name, unpack_failed, final);
        if (result) return result;
        std::error_code ec;
        fs::remove_all(unpack_dir, ec);
        last_error = result.error().message();
        if (final) return fdn::fail(last_error);
    }
    return fdn::fail(fill("{} (after {} attempts)", last_error, kAttempts));
}

}  // namespace lwcore
