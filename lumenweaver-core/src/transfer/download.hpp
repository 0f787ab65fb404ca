#pragma once
// The one set of client rules for every download of the shell, the pack store's and the updater's (user
// agent, time-outs, the proxy chosen from the proxy variables with a no-proxy list and a loopback
// exception, https but for loopback), and the verified download of one feed asset. Its texts keep the
// words they have always had ("pack download URL must use https: …"), whoever downloads.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "foundation/error.hpp"
#include "foundation/http_client.hpp"
#include "platform/environment.hpp"

namespace lwcore {

inline constexpr std::string_view kDownloadUserAgent = "Lumenweaver-Core/1.3.114";

// A request ready to send to one URL: headers, time-outs and proxy set, the proxy of every redirect
// hop chosen by the same rules from that hop's URL.
struct DownloadClient {
    fdn::HttpRequest request;
};

// How long one read from the connection may wait for bytes before the request fails; tests shorten it.
struct DownloadTiming {
    std::chrono::milliseconds read{120'000};
};

// The proxy for `url` by the proxy variables of `env`: none for a direct connection, the proxy in
// the client's form, or "configured pack download proxy is invalid". "invalid pack download URL"
// when `url` is not absolute.
fdn::Result<std::optional<std::string>> choose_download_proxy(std::string_view url, const platform::Environment& env);

// Plain http is refused for anything but loopback hosts ("pack download URL must use https: <url>"):
// the feed's digest is the only integrity there is, and a plain feed could change the digest too. The
// same refusal applies to every redirect target before it is contacted.
fdn::Result<DownloadClient> download_client_for(std::string_view url, const platform::Environment& env,
                                                const DownloadTiming& timing = {});

// Bytes of this archive written so far.
using DownloadProgress = std::function<void(std::uint64_t written)>;

// Downloads `url` into `destination` and checks its SHA-256 against `expected_sha256` (exact text);
// up to three attempts, a digest mismatch or a refused redirect never retried; nothing is left at
// `destination` on failure.
fdn::Result<void> download_verified_asset(std::string_view url, const std::filesystem::path& destination,
                                          std::string_view expected_sha256, const DownloadProgress& progress,
                                          const platform::Environment& env, const DownloadTiming& timing = {});

// Downloads `url` and unpacks it as it arrives, as unpack_archive (`unpack_dir`, `name`,
// `unpack_failed`) unpacks a file, the SHA-256 computed on the way; its result once the whole archive
// has arrived and its digest equals `expected_sha256`. Attempts and failure texts are those of
// download_verified_asset, a digest mismatch told before anything the unpack met; an archive that
// matches but does not unpack fails with the unpack's text, not retried. Nothing is left in
// `unpack_dir` on failure. The archive itself is never stored.
fdn::Result<std::filesystem::path> download_verified_unpacked(std::string_view url, const std::filesystem::path& unpack_dir,
                                                              std::string_view name, std::string_view expected_sha256,
                                                              std::string_view unpack_failed, const DownloadProgress& progress,
                                                              const platform::Environment& env,
                                                              const DownloadTiming& timing = {});

// The URL as shown in texts and logs: any credentials left out.
std::string url_for_display(std::string_view url);

}  // namespace lwcore
