#include "foundation/http_client.hpp"

#include <curl/curl.h>
#include <dlfcn.h>

#include <algorithm>
#include <cctype>
#include <memory>

#include "foundation/text.hpp"
#include "foundation/executors.hpp"

namespace fdn {

namespace {

using Failure = std::unexpected<HttpError>;

Failure refuse(HttpError::Kind kind, std::string text) { return Failure(HttpError{kind, std::move(text)}); }

bool is_token(std::string_view s) {
    if (s.empty()) return false;
    for (unsigned char c : s) {
        if (std::isalnum(c)) continue;
        if (std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos) continue;
        return false;
    }
    return true;
}

bool has_control_byte(std::string_view s) {
    return std::any_of(s.begin(), s.end(), [](char ch) {
        auto c = static_cast<unsigned char>(ch);
        return (c < 0x20 && c != '\t') || c == 0x7f;
    });
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
        s.remove_suffix(1);
    return s;
}

bool is_loopback_host(std::string host) {
    std::transform(host.begin(), host.end(), host.begin(), [](unsigned char c) { return std::tolower(c); });
    if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    if (host == "localhost" || host.ends_with(".localhost") || host == "::1") return true;
    // 127.0.0.0/8 in dotted form.
    if (!host.starts_with("127.")) return false;
    int dots = 0;
    for (char c : host) {
        if (c == '.') ++dots;
        else if (c < '0' || c > '9') return false;
    }
    return dots == 3;
}

// libcurl is loaded with the first request rather than with the program: it brings a TLS stack,
// Kerberos, LDAP and PKCS#11 with it, which a program that never calls out should not map and
// initialise (several MiB of a service's resident memory).
constexpr const char* kCurlLibrary = "libcurl.so.4";

struct Curl {
    decltype(&curl_global_init) global_init;
    decltype(&curl_url) url;
    decltype(&curl_url_set) url_set;
    decltype(&curl_url_get) url_get;
    decltype(&curl_url_cleanup) url_cleanup;
    decltype(&curl_free) free;
    decltype(&curl_easy_init) easy_init;
    decltype(&curl_easy_setopt) easy_setopt;
    decltype(&curl_easy_perform) easy_perform;
    decltype(&curl_easy_getinfo) easy_getinfo;
    decltype(&curl_easy_strerror) easy_strerror;
    decltype(&curl_easy_cleanup) easy_cleanup;
    decltype(&curl_slist_append) slist_append;
    decltype(&curl_slist_free_all) slist_free_all;
};

struct LoadedCurl {
    Curl api{};
    std::string failure;  // empty once loaded and initialised
};

template <class F>
bool find_symbol(void* library, const char* name, F& out) {
    out = reinterpret_cast<F>(::dlsym(library, name));
    return out != nullptr;
}

LoadedCurl load_curl() {
    LoadedCurl out;
    void* lib = ::dlopen(kCurlLibrary, RTLD_NOW | RTLD_LOCAL);
    if (!lib) {
        const char* why = ::dlerror();
        out.failure = std::string("cannot load ") + kCurlLibrary + ": " + (why ? why : "unknown error");
        return out;
    }
    Curl& c = out.api;
    bool found = find_symbol(lib, "curl_global_init", c.global_init) && find_symbol(lib, "curl_url", c.url) &&
                 find_symbol(lib, "curl_url_set", c.url_set) && find_symbol(lib, "curl_url_get", c.url_get) &&
                 find_symbol(lib, "curl_url_cleanup", c.url_cleanup) && find_symbol(lib, "curl_free", c.free) &&
                 find_symbol(lib, "curl_easy_init", c.easy_init) &&
                 find_symbol(lib, "curl_easy_setopt", c.easy_setopt) &&
                 find_symbol(lib, "curl_easy_perform", c.easy_perform) &&
                 find_symbol(lib, "curl_easy_getinfo", c.easy_getinfo) &&
                 find_symbol(lib, "curl_easy_strerror", c.easy_strerror) &&
                 find_symbol(lib, "curl_easy_cleanup", c.easy_cleanup) &&
                 find_symbol(lib, "curl_slist_append", c.slist_append) &&
                 find_symbol(lib, "curl_slist_free_all", c.slist_free_all);
    if (!found) {
        out.failure = std::string(kCurlLibrary) + " lacks a function this program uses";
        return out;
    }
    if (c.global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) out.failure = std::string("cannot initialise ") + kCurlLibrary;
    // Loaded for good: transfers may run until the program ends.
    return out;
}

// libcurl's functions, loaded and initialised once; null with the reason when it cannot be.
const Curl* curl_api(std::string& failure) {
    static const LoadedCurl loaded = load_curl();
    if (!loaded.failure.empty()) {
        failure = loaded.failure;
        return nullptr;
    }
    return &loaded.api;
}

struct Transfer {
    std::string body;
    HttpHeaders headers;
    std::size_t limit = 0;
    bool over_limit = false;
};

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    std::size_t n = size * count;
    if (t->body.size() + n > t->limit) {
        t->body.append(data, t->limit - t->body.size());
        t->over_limit = true;
        return 0;  // makes curl stop with CURLE_WRITE_ERROR
    }
    t->body.append(data, n);
    return n;
}

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    std::size_t n = size * count;
    std::string_view line(data, n);
    if (line.starts_with("HTTP/")) {
        // A new response begins (after 100 Continue, a redirect or a proxy's CONNECT reply).
        t->headers.clear();
        return n;
    }
    auto colon = line.find(':');
    if (colon != std::string_view::npos && colon > 0) {
        t->headers.emplace_back(std::string(trim(line.substr(0, colon))), std::string(trim(line.substr(colon + 1))));
    }
    return n;
}

struct CurlFree {
    const Curl* curl;
    void operator()(CURL* c) const { curl->easy_cleanup(c); }
    void operator()(curl_slist* l) const { curl->slist_free_all(l); }
    void operator()(CURLU* u) const { curl->url_cleanup(u); }
};

}  // namespace

std::optional<std::string_view> HttpResponse::header(std::string_view name) const {
    for (const auto& [n, v] : headers) {
        if (iequals(n, name)) return std::string_view(v);
    }
    return std::nullopt;
}

std::expected<HttpResponse, HttpError> http_request(const HttpRequest& request) {
    FDN_ASSERT_OFF_IO_THREAD("fdn::http_request");
    using Kind = HttpError::Kind;
    if (!is_token(request.method)) return refuse(Kind::invalid_request, "invalid HTTP method \"" + request.method + "\"");
    for (const auto& [name, value] : request.headers) {
        if (!is_token(name)) return refuse(Kind::invalid_request, "invalid HTTP header name \"" + name + "\"");
        if (has_control_byte(value))
            return refuse(Kind::invalid_request, "HTTP header " + name + " holds a control character");
    }

    std::string unavailable;
    const Curl* api = curl_api(unavailable);
    if (!api) return refuse(Kind::transport, std::move(unavailable));
    const Curl& c = *api;
    CurlFree release{api};
    std::unique_ptr<CURLU, CurlFree> url(c.url(), release);
    if (!url || c.url_set(url.get(), CURLUPART_URL, request.url.c_str(), 0) != CURLUE_OK)
        return refuse(Kind::invalid_request, "invalid URL \"" + request.url + "\"");
    char* scheme = nullptr;
    char* host = nullptr;
    c.url_get(url.get(), CURLUPART_SCHEME, &scheme, 0);
    c.url_get(url.get(), CURLUPART_HOST, &host, 0);
    std::string scheme_s = scheme ? scheme : "";
    std::string host_s = host ? host : "";
    c.free(scheme);
    c.free(host);
    if (scheme_s != "http" && scheme_s != "https")
        return refuse(Kind::invalid_request, "unsupported URL scheme in \"" + request.url + "\"");

    std::unique_ptr<CURL, CurlFree> curl(c.easy_init(), release);
    if (!curl) return refuse(Kind::transport, "cannot create an HTTP transfer");
    CURL* h = curl.get();

    std::unique_ptr<curl_slist, CurlFree> header_list(nullptr, release);
    auto append_header = [&](const std::string& line) {
        curl_slist* next = c.slist_append(header_list.get(), line.c_str());
        if (next) {
            (void)header_list.release();
            header_list.reset(next);
        }
        return next != nullptr;
    };
    // Without this curl waits for "100 Continue" before sending larger bodies.
    bool ok = append_header("Expect:");
    bool typed = false;
    for (const auto& [name, value] : request.headers) {
        // "Name;" is curl's way to send a header with an empty value.
        ok = ok && append_header(value.empty() ? name + ";" : name + ": " + value);
        typed = typed || iequals(name, "content-type");
    }
    // curl would label every body it sends as a form; a request says its content type itself or has none.
    if (!typed) ok = ok && append_header("Content-Type:");
    if (!ok) return refuse(Kind::transport, "cannot build the request headers");

    std::unique_ptr<curl_slist, CurlFree> resolve_list(nullptr, release);
    for (const auto& entry : request.resolve) {
        curl_slist* next = c.slist_append(resolve_list.get(), entry.c_str());
        if (!next) return refuse(Kind::transport, "cannot build the resolve list");
        (void)resolve_list.release();
        resolve_list.reset(next);
    }

    Transfer t;
    t.limit = request.max_response_bytes;

    c.easy_setopt(h, CURLOPT_CURLU, url.get());
    c.easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    c.easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    c.easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    c.easy_setopt(h, CURLOPT_FOLLOWLOCATION, request.follow_redirects ? 1L : 0L);
    c.easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
    c.easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(request.connect_timeout.count()));
    c.easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(request.total_timeout.count()));
    c.easy_setopt(h, CURLOPT_HTTPHEADER, header_list.get());
    if (resolve_list) c.easy_setopt(h, CURLOPT_RESOLVE, resolve_list.get());
    c.easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
    c.easy_setopt(h, CURLOPT_WRITEDATA, &t);
    c.easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
    c.easy_setopt(h, CURLOPT_HEADERDATA, &t);
    if (is_loopback_host(host_s)) c.easy_setopt(h, CURLOPT_PROXY, "");

    if (request.method == "HEAD") {
        c.easy_setopt(h, CURLOPT_NOBODY, 1L);
    } else {
        if (request.method != "GET") c.easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
        bool sends_body = !request.body.empty() || request.method == "POST" || request.method == "PUT" ||
                          request.method == "PATCH";
        if (sends_body) {
            c.easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
            c.easy_setopt(h, CURLOPT_POSTFIELDS, request.body.data());
        }
    }

    char error_buffer[CURL_ERROR_SIZE] = {0};
    c.easy_setopt(h, CURLOPT_ERRORBUFFER, error_buffer);

    CURLcode rc = c.easy_perform(h);
    HttpResponse response;
    long status = 0;
    c.easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    response.status = static_cast<int>(status);
    response.headers = std::move(t.headers);
    response.body = std::move(t.body);
    if (rc != CURLE_OK) {
        const std::string detail = error_buffer[0] ? error_buffer : c.easy_strerror(rc);
        HttpError error{Kind::transport, detail};
        if (t.over_limit || rc == CURLE_FILESIZE_EXCEEDED) {
            error = {Kind::too_large, "response body exceeds " + std::to_string(request.max_response_bytes) + " bytes"};
        } else if (rc == CURLE_OPERATION_TIMEDOUT) {
            error.kind = Kind::timeout;
        } else if (rc == CURLE_COULDNT_RESOLVE_HOST || rc == CURLE_COULDNT_RESOLVE_PROXY || rc == CURLE_COULDNT_CONNECT) {
            error.kind = Kind::connect;
        }
        if (status > 0) error.received = std::move(response);
        return Failure(std::move(error));
    }
    return response;
}

}  // namespace fdn
