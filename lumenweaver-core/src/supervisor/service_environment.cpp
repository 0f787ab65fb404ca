/*
 * Builds the environment rows a pack service starts with, and decides whether the capability key
 * found in the worker home may be passed on. build_service_environment turns the launch context
 * into an ordered list of names and values, looking at the disk only to see which shared tools the
 * pack carries. verify_base_capability_key checks ownership and permissions first, then the JSON
 * description, and last the key file's digest against that description; the first failed check
 * yields nothing. Its result reaches the rows through the capability_key field of
 * ServiceLaunchContext, which the launcher fills in beforehand. Nothing is kept between calls.
 */
#include "supervisor/service_environment.hpp"

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstring>

#include "foundation/crypto.hpp"
#include "foundation/fs.hpp"
#include "foundation/json.hpp"
#include "supervisor/worker_home.hpp"

namespace lwcore {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kVerificationSchema = "rovoze.re-diru-capability-verification.v1";
constexpr std::string_view kPemBegin = "-----BEGIN PUBLIC KEY-----";
constexpr std::string_view kPemEnd = "-----END PUBLIC KEY-----";
// In bytes. Applied to the size from stat and again as the limit of the read itself, so a file
// that grows between the two is still bounded.
constexpr std::size_t kKeyFileLimit = 8192;
// The fixed start of the DER form: 12 bytes, after which 32 bytes of key make up the 44 that
// read_ed25519_spki_digest demands.
constexpr unsigned char kEd25519SpkiHeader[12] = {0x30, 0x2A, 0x30, 0x05, 0x06, 0x03, 0x2B, 0x65, 0x70, 0x03, 0x21, 0x00};

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == '\v'; }

// Returns a view into the caller's text, which must outlive it; text of nothing but whitespace
// gives an empty view.
std::string_view trim(std::string_view s) {
    while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
    while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
    return s;
}

// Takes digits of either letter case. The cast is needed because isxdigit is undefined for
// negative char values.
bool is_hex64(std::string_view s) {
    if (s.size() != 64) return false;
    for (char c : s)
        if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
    return true;
}

// Lets the digest in the verification file be written in upper case, while the computed one is
// lower case.
bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

// Whether any account other than `uid` belongs to the group: as a listed member, or through its
// primary group. Unknown groups count as holding others.
bool group_holds_other_user(gid_t gid, uid_t uid) {
    // A group entry that does not fit into these 16384 bytes makes the lookup fail, and a failed
    // lookup counts as a shared group.
    std::vector<char> buffer(16384);
    group g{};
    group* found = nullptr;
    if (::getgrgid_r(gid, &g, buffer.data(), buffer.size(), &found) != 0 || !found) return true;
    // Members are listed by name and not by uid, so the user's own name is needed to leave it out.
    // If it cannot be found it stays empty, and then the first listed member counts as another
    // user.
    std::string own_name;
    {
        std::vector<char> pbuf(16384);
        passwd p{};
        passwd* me = nullptr;
        if (::getpwuid_r(uid, &p, pbuf.data(), pbuf.size(), &me) == 0 && me) own_name = me->pw_name;
    }
    for (char** m = found->gr_mem; m && *m; ++m)
        if (own_name.empty() || own_name != *m) return true;
    // The member list need not name accounts that have the group as their primary one, so the
    // account file is walked for those. The test there is by uid: a second account name with the
    // same uid is still this user.
    std::FILE* users = std::fopen("/etc/passwd", "re");
    if (!users) return true;
    bool other = false;
    std::vector<char> pbuf(16384);
    passwd p{};
    passwd* entry = nullptr;
    while (!other && ::fgetpwent_r(users, &p, pbuf.data(), pbuf.size(), &entry) == 0 && entry)
        other = entry->pw_gid == gid && entry->pw_uid != uid;
    std::fclose(users);
    return other;
}

// Not a link, of the expected kind, ours, and writable by nobody else.
bool trusted_entry(const fs::path& path, bool directory) {
    // lstat describes the entry itself; stat would follow a link and report on its target, and the
    // link test below could never hit.
    struct stat st{};
    if (::lstat(path.c_str(), &st) != 0) return false;
    if (S_ISLNK(st.st_mode)) return false;
    if (directory ? !S_ISDIR(st.st_mode) : S_ISDIR(st.st_mode)) return false;
    const uid_t me = ::geteuid();
    if (st.st_uid != me) return false;
    if (st.st_mode & S_IWOTH) return false;
    // Group write is tolerated when the group holds only this user: mode 0664 with a private group
    // passes, the same mode with a shared group fails, and 0666 has already failed on the line
    // above.
    if ((st.st_mode & S_IWGRP) && group_holds_other_user(st.st_gid, me)) return false;
    return true;
}

// Treats a member of another type like a missing one, so callers test for null alone. The pointer
// leads into `object`, which must outlive it.
const fdn::json::Value* member(const fdn::json::Value& object, std::string_view name) {
    const auto* v = object.find(name);
    return v && v->is_string() ? v : nullptr;
}

std::string path_text(const fs::path& p) { return p.string(); }

}  // namespace

bool is_valid_key_id(std::string_view id) {
    if (id.empty() || id.size() > 200) return false;
    for (char c : id) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                        c == '.' || c == ':' || c == '_';
        if (!ok) return false;
    }
    return true;
}

std::optional<std::string> read_ed25519_spki_digest(std::string_view pem) {
    const std::string_view text = trim(pem);
    // The two markers are 26 and 24 characters long, so 50 is the least length at which they do
    // not overlap; without this test the length computed for substr could wrap around below zero.
    if (text.size() < 50 || !text.starts_with(kPemBegin) || !text.ends_with(kPemEnd)) return std::nullopt;
    std::string body;
    for (char c : text.substr(kPemBegin.size(), text.size() - kPemBegin.size() - kPemEnd.size()))
        if (c != ' ' && c != '\t' && c != '\n' && c != '\f' && c != '\r') body += c;
    auto der = fdn::base64_decode(body);
    // The size is tested before memcmp, so the comparison stays within the decoded bytes.
    if (!der || der->size() != 44 || std::memcmp(der->data(), kEd25519SpkiHeader, sizeof kEd25519SpkiHeader) != 0)
        return std::nullopt;
    // Hashes the decoded bytes, so the line width and line endings of the PEM text do not change
    // the digest.
    return fdn::sha256_hex(*der);
}

std::optional<CapabilityKey> verify_base_capability_key(const platform::Environment& env) {
    auto home = resolve_validated_worker_home(env);
    // The result carries an optional: a failed resolution and an absent home both end here.
    if (!home || !*home) return std::nullopt;
    const fs::path folder = **home / "re-diru";
    const fs::path verification = folder / "rovoze-capability-verification.json";
    const fs::path key = folder / "rovoze-capability-public.pem";
    // The folders are checked as well as the files, since whoever can write a folder can replace
    // the files in it, whatever their own modes say.
    if (!trusted_entry(**home, true) || !trusted_entry(folder, true)) return std::nullopt;
    if (!trusted_entry(verification, false) || !trusted_entry(key, false)) return std::nullopt;

    auto text = fdn::read_regular_file(verification.string(), 1024 * 1024);
    if (!text) return std::nullopt;
    auto doc = fdn::json::parse_value(*text, fdn::json::Input::Text);
    if (!doc) return std::nullopt;
    const auto* schema = member(*doc, "schema");
    const auto* algorithm = member(*doc, "algorithm");
    const auto* audience = member(*doc, "audience");
    if (!schema || schema->as_string() != kVerificationSchema) return std::nullopt;
    if (!algorithm || algorithm->as_string() != "ed25519") return std::nullopt;
    if (!audience || audience->as_string() != "re-diru") return std::nullopt;
    const auto* key_id_member = member(*doc, "keyId");
    if (!key_id_member) return std::nullopt;
    // The trimmed form is both what is checked and what is returned, so whitespace around the id
    // in the file does not reach the environment row.
    const std::string key_id(trim(key_id_member->as_string()));
    if (!is_valid_key_id(key_id)) return std::nullopt;
    const auto* key_path = member(*doc, "publicKeyPath");
    // The description must name the very file checked above. Only the path components are
    // compared, so a relative path or a detour through `..` does not match.
    if (!key_path || fs::path(key_path->as_string()) != key) return std::nullopt;

    struct stat st{};
    // An empty file is refused, and the lower bound is tested first so that the cast to an
    // unsigned size does not see a negative value.
    if (::stat(key.c_str(), &st) != 0 || st.st_size < 1 || static_cast<std::size_t>(st.st_size) > kKeyFileLimit)
        return std::nullopt;
    const auto* digest = member(*doc, "publicKeySpkiSha256");
    if (!digest || !is_hex64(digest->as_string())) return std::nullopt;
    auto pem = fdn::read_regular_file(key.string(), kKeyFileLimit);
    if (!pem) return std::nullopt;
    auto actual = read_ed25519_spki_digest(*pem);
    if (!actual || !equal_ignoring_ascii_case(*actual, digest->as_string())) return std::nullopt;
    return CapabilityKey{path_text(key), key_id};
}

EnvironmentRows build_service_environment(const PackSpec& pack, const ServiceLaunchContext& context,
                                          const fs::path& log_dir, const platform::Environment& env) {
    EnvironmentRows rows;
    const std::string pack_dir = path_text(context.pack_dir);
    rows.emplace_back("NODE_ENV", context.packaged ? "production" : "development");
    rows.emplace_back("LW_CORE_VERSION", context.core_version);
    rows.emplace_back("LW_PACK_ID", pack.id);
    rows.emplace_back("LW_PACK_ROOT", pack_dir);
    rows.emplace_back("LW_USER_DATA", path_text(context.data_dir));
    rows.emplace_back("LW_SESSION_BROKER_ORIGIN", context.broker_origin);
    rows.emplace_back("LW_INSTALL_PROFILE", context.install_profile);

    // The Node runtime's folder first; a folder holding the list separator cannot be written into
    // the list, and then the service keeps the shell's PATH unchanged.
    if (const fs::path node_dir = context.node_runtime.parent_path(); !node_dir.empty()) {
        std::string joined = path_text(node_dir);
        bool ok = joined.find(':') == std::string::npos;
        if (auto path = env.raw("PATH"); ok && path && !path->empty()) {
            // Copies PATH element by element behind the Node folder. With /opt/node/bin and a PATH
            // of /usr/bin::/bin the result is /opt/node/bin:/usr/bin::/bin, so empty elements
            // survive. An unset or empty PATH leaves the Node folder alone in the row.
            std::size_t at = 0;
            for (;;) {
                const auto colon = path->find(':', at);
                joined += ':';
                joined += path->substr(at, colon == std::string::npos ? std::string::npos : colon - at);
                if (colon == std::string::npos) break;
                at = colon + 1;
            }
        }
        if (ok) rows.emplace_back("PATH", std::move(joined));
    }
    // Facts of the launch under the pack's own names: a prefix of ABC gives ABC_IS_PACKAGED,
    // ABC_APP_ROOT and so on. The root, resource and unpacked rows all hold the pack folder.
    if (pack.env_prefix) {
        const std::string& p = *pack.env_prefix;
        rows.emplace_back(p + "_IS_PACKAGED", context.packaged ? "1" : "0");
        rows.emplace_back(p + "_APP_ROOT", pack_dir);
        rows.emplace_back(p + "_APP_VERSION", context.core_version);
        rows.emplace_back(p + "_RESOURCE_DIR", pack_dir);
        rows.emplace_back(p + "_UNPACKED_DIR", pack_dir);
        rows.emplace_back(p + "_LOG_DIR", path_text(log_dir));
    }
    const bool base = pack.id == "base";
    if (base) {
        rows.emplace_back("LW_BASE_ROOT", pack_dir);
        // launch_pack_service creates this same folder before it asks for the rows.
        rows.emplace_back("LW_BASE_STATE_ROOT", path_text(context.data_dir / "base"));
    }
    std::error_code ec;
    const fs::path shared = context.pack_dir / "shared";
    // The overload with an error code does not throw on a file system error; a folder that cannot
    // be examined counts as absent and gets no row.
    if (fs::exists(shared / "git", ec)) rows.emplace_back("LWCODE_GIT_PATH", path_text(shared / "git" / "bin" / "git"));
    if (fs::exists(shared / "parser", ec)) {
        rows.emplace_back("LWPARSER_ROOT", path_text(shared / "parser"));
        rows.emplace_back("LWCODE_LWPARSER_ROOT", path_text(shared / "parser"));
    }
    // A path that pack services share with the browser tooling under the home folder: it stays where
    // that tooling looks, not in our cache folder. A relative HOME would land inside the pack.
    if (auto home = env.text("HOME"); home && home->starts_with('/'))
        rows.emplace_back("PLAYWRIGHT_BROWSERS_PATH", path_text(fs::path(*home) / "Library" / "Caches" / "ms-playwright"));
    // A missing key is no error: the service starts without these two rows. Testing the pack as
    // well keeps a key in the context from reaching any other pack.
    if (base && context.capability_key) {
        rows.emplace_back("LW_BASE_ROVOZE_CAPABILITY_PUBLIC_KEY_PATH", context.capability_key->key_path);
        rows.emplace_back("LW_BASE_ROVOZE_CAPABILITY_KEY_ID", context.capability_key->key_id);
    }
    return rows;
}

}  // namespace lwcore
