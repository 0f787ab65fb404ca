#pragma once
// A pack feed on loopback with real archives: store slots and packs made from member lists, their
// digests and sizes filled in, served by the test feed server.
#include <map>
#include <string>
#include <vector>

#include "foundation/crypto.hpp"
#include "foundation/json.hpp"
#include "support/archive_maker.hpp"
#include "support/feed_server.hpp"
#include "support/temp_dir.hpp"
#include "supervisor/pack_stage.hpp"

namespace lwcore::test {

struct FeedSlot {
    std::string name;
    std::vector<Member> members;
};

struct FeedPack {
    std::string id;
    std::string version;
    std::vector<Member> members;
    std::vector<std::string> slots;
};

struct FeedContent {
    std::vector<FeedSlot> slots;
    std::vector<FeedPack> packs;
    // Replaces a digest in the feed document (applied to every occurrence).
    std::map<std::string, std::string> rewrite;
};

inline std::string archive_bytes(const std::vector<Member>& members) {
    fdn::test::TempDir dir("lw-archive");
    write_archive(dir / "a.tar.zst", members);
    std::ifstream in(dir / "a.tar.zst", std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline std::string pack_asset_name(const FeedPack& p) { return p.id + "-" + p.version + ".tar.zst"; }

// The feed server's answers: packs.json for linux-x86_64 and one path per archive.
inline std::map<std::string, std::vector<FeedAnswer>> feed_answers(const FeedContent& c) {
    namespace json = fdn::json;
    std::map<std::string, std::vector<FeedAnswer>> answers;
    json::Value slots = json::Value::ordered_object();
    for (const auto& s : c.slots) {
        const std::string bytes = archive_bytes(s.members);
        const std::string asset = s.name + ".tar.zst";
        slots.set(s.name, json::Value::ordered_object()
                              .set("asset", asset)
                              .set("sha256", fdn::sha256_hex(bytes))
                              .set("bytes", bytes.size()));
        answers["/packs/linux-x86_64/" + asset] = {{200, bytes}};
    }
    json::Value packs = json::Value::array();
    for (const auto& p : c.packs) {
        const std::string bytes = archive_bytes(p.members);
        json::Value needs = json::Value::array();
        for (const auto& s : p.slots) needs.push(s);
        packs.push(json::Value::ordered_object()
                       .set("id", p.id)
                       .set("name", p.id)
                       .set("version", p.version)
                       .set("asset", pack_asset_name(p))
                       .set("sha256", fdn::sha256_hex(bytes))
                       .set("bytes", bytes.size())
                       .set("slots", std::move(needs)));
        answers["/packs/linux-x86_64/" + pack_asset_name(p)] = {{200, bytes}};
    }
    std::string doc = json::to_compact(json::Value::ordered_object()
                                           .set("schema", "lumenweaver.pack-feed.v1")
                                           .set("channel", "stable")
                                           .set("target", "linux-x86_64")
                                           .set("slots", std::move(slots))
                                           .set("packs", std::move(packs)));
    for (const auto& [from, to] : c.rewrite)
        for (auto at = doc.find(from); at != std::string::npos; at = doc.find(from, at + to.size())) doc.replace(at, from.size(), to);
    answers["/packs/linux-x86_64/packs.json"] = {{200, doc}};
    return answers;
}

// How many requests asked for a path.
inline std::size_t requests_for(const FeedServer& server, const std::string& path) {
    std::size_t n = 0;
    for (const auto& r : server.requests())
        if (r.starts_with("GET " + path + " ")) ++n;
    return n;
}

// A packaged shell (a copy beside its own manifest, no stage) whose one default pack, "base", is the
// fake service on `port`, which the feed serves as 1.0.0 for the shell to install and start.
struct PackagedBase {
    PackagedBase(const ShellSandbox& box, unsigned short port)
        : exe(packaged_copy(box, {{"base", "Base", port, {"--body-file={packRoot}/health.json"}}}, {"base"})),
          feed(feed_answers({{}, {{"base", "1.0.0",
                                   {{"server.js", AE_IFREG, std::string(fake_service_script())},
                                    {"health.json", AE_IFREG, R"({"ok":true,"version":"1.0.0"})"}},
                                   {}}}})),
          env{{"LW_FEED_BASE", feed.base()}, {"LW_SUPERVISOR_TIME_SCALE", "0.5"}},
          started(R"(] resident pack base: {"ok":true,"port":)" + std::to_string(port) + R"(,"outcome":"spawned"})") {}

    fs::path exe;
    FeedServer feed;
    std::map<std::string, std::string> env;  // the shell's, to reach that feed
    std::string started;                     // the shell's log line once the service has started
};

}  // namespace lwcore::test
