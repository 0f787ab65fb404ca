// The capability authority as start-up loads it: each state file and key setting gives its exact
// configuration error in the assembled service, and the real re-diru starts over the same files and
// leaves the state file as it found it, removing only the temporaries its writer left beside it.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <sys/stat.h>

#include <filesystem>
#include <optional>

#include "foundation/crypto.hpp"
#include "foundation/fs.hpp"
#include "main/assembly.hpp"
#include "support/seams.hpp"
#include "support/service_process.hpp"

using namespace rediru;
using namespace rediru::testing;
namespace fs = std::filesystem;

namespace {

// What the loop places at the state path before a row's starts; only file and huge use the row's
// bytes, and absent leaves just the parent folder.
enum class State { absent, file, folder, self_link, fifo, zero_link, huge };
// What the public key path setting names. For unset the path stays empty and the setting is left
// out of both runs; relative_path writes a good key as well, so the form of the path alone is at
// fault.
enum class Key { good, unset, relative_path, missing_file, folder, fifo, rsa, byte_order_mark, not_utf8 };

// Builds a well-formed public key of the wrong algorithm, so the loader has to fail on the
// algorithm identifier, 1.2.840.113549.1.1.1 for RSA, and not on the PEM text.
std::string rsa_public_pem() {
    EVP_PKEY* key = EVP_RSA_gen(2048);
    BIO* bio = BIO_new(BIO_s_mem());
    EXPECT_EQ(PEM_write_bio_PUBKEY(bio, key), 1);
    char* data = nullptr;
    const long len = BIO_get_mem_data(bio, &data);
    // The pointer leads into the BIO's own buffer, which BIO_free releases, so the text is copied
    // out first.
    std::string pem(data, static_cast<std::size_t>(len));
    BIO_free(bio);
    EVP_PKEY_free(key);
    return pem;
}

// The object is left open, so rows append members and the closing brace. Its 46 characters set the
// columns in the expected errors: with ,"leaseEpochs":{"l": after it the text reaches column 66,
// so the -1 that follows ends at column 68.
const std::string kV1 = "{\"schema\":\"re-diru.rovoze-capability-state.v1\"";
const std::string kKeyMissing =
    "an absolute LW_BASE_ROVOZE_CAPABILITY_PUBLIC_KEY_PATH and LW_BASE_ROVOZE_CAPABILITY_KEY_ID are required";

// One start-up with its inputs and the authority expected from it. A state fault can leave the key
// loaded and a key fault can leave the state loaded, so the two flags do not follow from the
// error.
struct Case {
    const char* what;
    State state;
    std::string bytes;  // of a state file
    Key key;
    // An empty string still sets the variable, while nullopt leaves it out; the authority's key_id
    // is expected to be empty either way.
    std::optional<std::string> key_id;  // unset when none
    std::string error;                  // empty: configured
    bool key_present;
    bool state_loaded;                  // else the fresh state
};

// Runs each row twice: through assemble_service in this process, where the authority's fields can
// be read, then through a real process, where the banner, health reply, exit code, error output
// and files are what shows.
TEST(CapabilityLoad, StateAndKeyFaultsAsOneTable) {
    auto pair = fdn::ed25519_generate();
    ASSERT_TRUE(pair);
    const std::string rsa = rsa_public_pem();
    // The rows that load this text expect only the claim epoch, so laterMember has to be skipped
    // without an error.
    const std::string good_state = kV1 + ",\"claimEpochs\":{\"c\":7},\"laterMember\":[1]}";

    // The last row has two faults and reports only the state's, yet key_present is false there,
    // because the RSA key is no more usable than in its own row. The error numbers, such as 40 for
    // a loop of links, are Linux's.
    const Case cases[] = {
        {"good state, good key", State::file, good_state, Key::good, "k1", "", true, true},
        {"no state file", State::absent, "", Key::good, "k1", "", true, false},
        {"key id of one blank", State::absent, "", Key::good, " ", "", true, false},
        {"state path is a folder", State::folder, "", Key::good, "k1",
         "read Rovoze capability state: Is a directory (os error 21)", true, false},
        {"state file links to itself", State::self_link, "", Key::good, "k1",
         "read Rovoze capability state: Too many levels of symbolic links (os error 40)", true, false},
        {"state path is a FIFO without a writer", State::fifo, "", Key::good, "k1",
         "read Rovoze capability state: not a regular file (os error 22)", true, false},
        {"state path links to the zero device", State::zero_link, "", Key::good, "k1",
         "read Rovoze capability state: not a regular file (os error 22)", true, false},
        {"state file of 1 GiB", State::huge, good_state, Key::good, "k1",
         "read Rovoze capability state: File too large (os error 27)", true, false},
        {"state not UTF-8", State::file, "\xFF\xFE", Key::good, "k1",
         "read Rovoze capability state: stream did not contain valid UTF-8", true, false},
        {"negative epoch", State::file, kV1 + ",\"leaseEpochs\":{\"l\":-1}}", Key::good, "k1",
         "parse Rovoze capability state: invalid value: integer `-1`, expected u64 at line 1 column 68", true, false},
        {"plan without members", State::file, kV1 + ",\"runtimePlans\":{\"k\":{}}}", Key::good, "k1",
         "parse Rovoze capability state: missing field `schema` at line 1 column 69", true, false},
        {"tombstone with a null envelope", State::file, kV1 + ",\"runtimeCommandTombstones\":{\"k\":{\"envelope\":null}}}",
         Key::good, "k1",
         "parse Rovoze capability state: invalid type: null, expected struct AgentRuntimeEnvelope at line 1 column 95", true, false},
        {"empty object", State::file, "{}", Key::good, "k1",
         "parse Rovoze capability state: missing field `schema` at line 1 column 2", true, false},
        {"other schema", State::file, "{\"schema\":\"re-diru.rovoze-capability-state.v2\"}", Key::good, "k1",
         "unsupported Rovoze capability state schema re-diru.rovoze-capability-state.v2", true, false},
        {"no key variables", State::file, good_state, Key::unset, std::nullopt, kKeyMissing, false, true},
        {"relative key path", State::file, good_state, Key::relative_path, "k1", kKeyMissing, false, true},
        {"empty key id", State::absent, "", Key::good, "", kKeyMissing, false, false},
        {"key file missing", State::absent, "", Key::missing_file, "k1",
         "read Rovoze capability public key: No such file or directory (os error 2)", false, false},
        {"key path is a folder", State::absent, "", Key::folder, "k1",
         "read Rovoze capability public key: Is a directory (os error 21)", false, false},
        {"key path is a FIFO without a writer", State::absent, "", Key::fifo, "k1",
         "read Rovoze capability public key: not a regular file (os error 22)", false, false},
        {"key file not UTF-8", State::absent, "", Key::not_utf8, "k1",
         "read Rovoze capability public key: stream did not contain valid UTF-8", false, false},
        {"RSA key", State::absent, "", Key::rsa, "k1",
         "parse Rovoze Ed25519 public key: unknown/unsupported algorithm OID: 1.2.840.113549.1.1.1", false, false},
        {"byte-order mark before the PEM", State::file, good_state, Key::byte_order_mark, "k1",
         "parse Rovoze Ed25519 public key: ASN.1 error: PEM error: PEM preamble contains invalid data (NUL byte)", false, true},
        {"bad state and bad key: the state fault wins", State::file, kV1 + ",\"leaseEpochs\":{\"l\":-1}}", Key::rsa,
         "k1", "parse Rovoze capability state: invalid value: integer `-1`, expected u64 at line 1 column 68", false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fdn::test::TempDir tmp;
        const fs::path state_file = tmp / "state/state/rovoze-capability-authority.json";
        // mkfifo and create_symlink do not make parent folders, so this comes before the switch.
        fs::create_directories(state_file.parent_path());
        switch (c.state) {
            case State::absent: break;
            case State::file: tmp.write("state/state/rovoze-capability-authority.json", c.bytes); break;
            case State::folder: fs::create_directories(state_file); break;
            case State::self_link: fs::create_symlink(state_file, state_file); break;
            case State::fifo: ASSERT_EQ(::mkfifo(state_file.c_str(), 0600), 0); break;
            case State::zero_link: fs::create_symlink("/dev/zero", state_file); break;
            case State::huge:
                tmp.write("state/state/rovoze-capability-authority.json", c.bytes);
                // Grows the file to 1,073,741,824 bytes; the added part reads as zeros.
                fs::resize_file(state_file, std::uintmax_t{1} << 30);
                break;
        }
        std::string key_path;
        switch (c.key) {
            case Key::good: key_path = tmp.write("keys/good.pem", pair->public_pem); break;
            case Key::unset: break;
            case Key::relative_path: tmp.write("keys/good.pem", pair->public_pem); key_path = "keys/good.pem"; break;
            case Key::missing_file: key_path = (tmp / "keys/none.pem").string(); break;
            case Key::folder: fs::create_directories(tmp / "keys/folder.pem"); key_path = (tmp / "keys/folder.pem").string(); break;
            case Key::fifo:
                fs::create_directories(tmp / "keys");
                key_path = (tmp / "keys/fifo.pem").string();
                ASSERT_EQ(::mkfifo(key_path.c_str(), 0600), 0);
                break;
            case Key::rsa: key_path = tmp.write("keys/rsa.pem", rsa); break;
            // The three bytes are valid UTF-8, so this key passes the encoding check and fails
            // only in the PEM reader.
            case Key::byte_order_mark: key_path = tmp.write("keys/bom.pem", "\xEF\xBB\xBF" + pair->public_pem); break;
            // E9 opens a three-byte UTF-8 sequence and the newline cannot continue it, so the file
            // fails as text before any PEM parsing.
            case Key::not_utf8: key_path = tmp.write("keys/latin1.pem", "cl\xE9\n" + pair->public_pem); break;
        }
        // Describes whatever is at the state path as text, so that before and after compare in the
        // same way for each kind. The order matters: links are tested first, as the later checks
        // follow them and would throw on the self link or end up at the zero device, and a FIFO is
        // caught before the read, which would otherwise wait for a writer.
        auto snapshot = [&] {
            if (fs::is_symlink(state_file)) return "link to " + fs::read_symlink(state_file).string();
            if (fs::is_directory(state_file)) return std::string("a folder");
            if (fs::is_fifo(state_file)) return std::string("a FIFO");
            // The 1 GiB file is described by its size, so it is not read into memory.
            if (fs::is_regular_file(state_file) && fs::file_size(state_file) > 65536)
                return "file of " + std::to_string(fs::file_size(state_file)) + " bytes";
            auto bytes = fdn::read_file(state_file.string());
            return bytes ? "file: " + *bytes : std::string("nothing");
        };
        const std::string before = snapshot();

        // Leftovers beside the state file: a temporary of the writer's exact form goes at start-up
        // when the state was read or is absent; names of other forms, a link of the exact form (and
        // the file it points at) and everything beside an unusable state stay.
        const fs::path folder = state_file.parent_path();
        const std::string name = state_file.filename().string();
        const std::string exact = name + ".tmp-" + fdn::uuid_v4();
        // Each name departs from the writer's form in one respect. The upper-case id would be a
        // proper version 4 id in lower case, so its case alone must save it.
        const std::string kept_files[] = {
            name + ".tmp-not-a-uuid",
            "." + name + ".tmp-" + fdn::uuid_v4(),
            name + ".tmp-" + fdn::uuid_v4() + ".bak",
            name + ".tmp-0F0E0D0C-0B0A-4908-8706-050403020100",  // upper case: not what the writer makes
            name + ".tmp-0f0e0d0c-0b0a-1908-8706-050403020100",  // version 1
            "other.json.tmp-" + fdn::uuid_v4(),
        };
        const std::string link = name + ".tmp-" + fdn::uuid_v4();
        // State faults are the errors that contain this phrase; key faults speak of the public key
        // or name the variables instead. A key fault therefore still expects the sweep, since the
        // state itself was usable or absent.
        const bool swept = c.error.find("Rovoze capability state") == std::string::npos;
        // Called before each of the two starts, because the first sweep may have removed the exact
        // temporary. The old link goes first, as create_symlink fails on an existing name;
        // fs::remove takes the link and not its target.
        auto plant = [&] {
            tmp.write("state/state/" + exact, "partial");
            for (const auto& kept : kept_files) tmp.write("state/state/" + kept, "partial");
            tmp.write("elsewhere/target", "theirs");
            fs::remove(folder / link);
            fs::create_symlink(tmp / "elsewhere/target", folder / link);
        };
        auto check_leftovers = [&] {
            EXPECT_EQ(fs::exists(folder / exact), !swept);
            for (const auto& kept : kept_files) EXPECT_TRUE(fs::exists(folder / kept)) << kept;
            EXPECT_TRUE(fs::is_symlink(folder / link));
            EXPECT_EQ(fdn::read_file((tmp / "elsewhere/target").string()).value_or(""), "theirs");
        };
        plant();

        // The service as start-up assembles it.
        std::map<std::string, std::string, std::less<>> values{{"HOME", tmp.path().string() + "/home"},
                                                               {"LW_BASE_ROOT", tmp.path().string() + "/base"},
                                                               {"LW_BASE_STATE_ROOT", tmp.path().string() + "/state"}};
        EnvChanges changes;
        if (!key_path.empty()) {
            values["LW_BASE_ROVOZE_CAPABILITY_PUBLIC_KEY_PATH"] = key_path;
            changes["LW_BASE_ROVOZE_CAPABILITY_PUBLIC_KEY_PATH"] = key_path;
        }
        if (c.key_id) {
            values["LW_BASE_ROVOZE_CAPABILITY_KEY_ID"] = *c.key_id;
            changes["LW_BASE_ROVOZE_CAPABILITY_KEY_ID"] = *c.key_id;
        }
        auto env = test_environment(values);
        auto parts = assemble_service(ServiceSeams{env, system_clock(), system_git(env)});
        // Assembly has to succeed for every row, even with an unusable state or key; the fault is
        // carried in configuration_error.
        ASSERT_TRUE(parts) << parts.error().text;
        // Shared ownership keeps the authority alive after parts is overwritten below.
        const std::shared_ptr<const capability::CapabilityAuthority> loaded = parts->capability;
        // The in-process service lets the state root go for the real one.
        parts = fdn::fail("ended");
        const capability::CapabilityAuthority& authority = *loaded;
        EXPECT_EQ(authority.configuration_error.value_or(""), c.error);
        EXPECT_EQ(authority.state_path, state_file.string());
        EXPECT_EQ(authority.key_id, c.key_id.value_or(""));
        ASSERT_EQ(authority.verifying_key.has_value(), c.key_present);
        if (c.key_present) {
            EXPECT_EQ(authority.verifying_key->raw, pair->public_raw);
        }
        // A row without a loaded file must give the default-constructed state, so a fault leaves
        // no half-read values behind.
        capability::PersistedAuthorityState expected;
        if (c.state_loaded) expected.claim_epochs["c"] = 7;
        EXPECT_EQ(authority.state->live, expected);
        check_leftovers();
        plant();

        // The real service starts over the same files and leaves the state as it was.
        auto svc = ServiceProcess::start(tmp, changes);
        ASSERT_TRUE(svc.wait_for_banner()) << svc.stderr_text();
        // Faults in the state or key do not stop the service: each row expects a healthy reply,
        // exit code 0 and an empty error stream, which is read after the stop so that it covers
        // shutdown too.
        EXPECT_EQ(svc.get("/api/health").status, 200);
        EXPECT_EQ(svc.stop(), 0);
        EXPECT_EQ(svc.stderr_text(), "");
        EXPECT_EQ(snapshot(), before);
        check_leftovers();
    }
}

}  // namespace
