#include "main/identity_exchange.hpp"

#include <curl/curl.h>

#include <boost/url/parse.hpp>

namespace rediru {

namespace {

struct Sink {
    std::string* body;
    bool capped = false;
};

size_t on_body(char* data, size_t size, size_t count, void* user) {
    auto* sink = static_cast<Sink*>(user);
    size_t n = size * count;
    size_t room = kIdentityBodyLimit - sink->body->size();
    if (n > room) {
        sink->body->append(data, room);
        sink->capped = true;
        return 0;  // ends the transfer
    }
    sink->body->append(data, n);
    return n;
}

// Whether the target can be sent at all; the reason otherwise.
std::optional<std::string> unusable_target(const std::string& url) {
    auto parsed = boost::urls::parse_absolute_uri(url);
    if (!parsed) return "relative URL without a base";
    auto scheme = parsed->scheme_id();
    if (scheme != boost::urls::scheme::http && scheme != boost::urls::scheme::https)
        return "URL scheme is not http or https";
    if (!parsed->has_authority() || parsed->host().empty()) return "URL has no host";
    return std::nullopt;
}

struct EasyHandle {
    CURL* h = curl_easy_init();
    curl_slist* headers = nullptr;
    ~EasyHandle() {
        curl_slist_free_all(headers);
        if (h != nullptr) curl_easy_cleanup(h);
    }
};

}  // namespace

IdentityExchange exchange_identity_me(const std::string& url, const std::string& token) {
    IdentityExchange out;
    static const bool global_ready = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
    EasyHandle easy;
    if (!global_ready || easy.h == nullptr) {
        out.client_error = "cannot initialise the HTTP client";
        return out;
    }
    if (auto reason = unusable_target(url)) {
        out.transport_error = "cannot send request to " + url + ": " + *reason;
        return out;
    }

    std::string auth = "Authorization: Bearer " + token;
    easy.headers = curl_slist_append(nullptr, auth.c_str());
    // curl adds "Accept: */*" on its own; the exchange sets no header but the token.
    easy.headers = curl_slist_append(easy.headers, "Accept:");
    char error_buffer[CURL_ERROR_SIZE] = {0};
    Sink sink{&out.body};
    curl_easy_setopt(easy.h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(easy.h, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(easy.h, CURLOPT_HTTPHEADER, easy.headers);
    curl_easy_setopt(easy.h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy.h, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(easy.h, CURLOPT_TIMEOUT_MS, kIdentityTimeoutMs);
    curl_easy_setopt(easy.h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy.h, CURLOPT_WRITEFUNCTION, &on_body);
    curl_easy_setopt(easy.h, CURLOPT_WRITEDATA, &sink);
    curl_easy_setopt(easy.h, CURLOPT_ERRORBUFFER, error_buffer);

    CURLcode rc = curl_easy_perform(easy.h);
    long code = 0;
    curl_easy_getinfo(easy.h, CURLINFO_RESPONSE_CODE, &code);
    if (code > 0) out.status = static_cast<int>(code);
    out.body_capped = sink.capped;
    out.body_complete = rc == CURLE_OK;
    if (!out.status) {
        std::string reason = error_buffer[0] != '\0' ? error_buffer : curl_easy_strerror(rc);
        out.transport_error = "request to " + url + " failed: " + reason;
    }
    return out;
}

}  // namespace rediru
