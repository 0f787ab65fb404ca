/*
 * Tests the encrypted session file directly on a temporary folder, without the HTTP broker.
 * Sessions are written and read through the store, and the tests then damage the file, the key or
 * the save itself and check what a reader finds. Two rules run through them: a save leaves either
 * the old or the new session whole, and a locked operation acts only when the stored session is
 * still the expected one. The key lies in its own folder beside the session file, and its loss
 * makes the file unreadable.
 */
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <random>
#include <thread>

#include "foundation/fs.hpp"
#include "platform/data_protector.hpp"
#include "session_broker/session_contract.hpp"
#include "session_broker/session_store.hpp"
#include "support/fake_identity.hpp"
#include "support/killed_writer.hpp"
#include "support/temp_dir.hpp"

namespace lwcore {
namespace {

namespace fs = std::filesystem;

// The one text for sealed bytes that cannot be opened, whatever the cause. It names DPAPI even
// though these tests run on the Linux key file.
const std::string kProtectionFailed = "Windows DPAPI operation failed (code 13)";

// Only the token, tenant and e-mail vary, so two sessions made here differ in nothing else.
StoredSession session_of(char token_fill, std::optional<std::string> tenant = "tenant-a",
                         std::optional<std::string> email = "ada@example.test") {
    return StoredSession{std::string(kSessionSchema), test::fake_session_token(token_fill), "https://id.example",
                         "acct-1", std::move(email), "Ada", std::move(tenant), "2030-01-01T00:00:00Z",
                         std::string(kSessionAudience)};
}

// A file that cannot be opened gives an empty string, the same as an empty file.
std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Overwrites in place, so an existing file keeps its permissions. The stream is flushed and closed
// on return, before the store reads the file.
void spit(const fs::path& p, std::string_view bytes) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << bytes;
}

// The mask keeps the permission bits and drops the file type. A missing file gives 0, which
// matches none of the expected modes.
unsigned mode_of(const fs::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

// Directory order is unspecified, so the names are sorted for comparison. Dot files are listed
// too, which is how a leftover temporary file would show up.
std::vector<std::string> names_in(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// Members are built in this order and destroyed in reverse, so the temporary folder exists before
// the store is opened and outlasts the fixture's hold on it.
class SessionStoreTest : public ::testing::Test {
protected:
    fdn::test::TempDir dir_{"lw-session-store"};
    fs::path data_ = dir_ / "data";
    std::shared_ptr<const DpapiSessionStore> store_ = open_session_store(data_);

    // "read fine" means only that there was no error; it is also the result when no session is
    // stored.
    std::string read_error() {
        auto r = read_stored_session(*store_);
        return r ? std::string("read fine") : r.error().text;
    }
    // Folds three outcomes into one string: the error text, the token, or "none" when there is no
    // file.
    std::string stored_token() {
        auto r = read_stored_session(*store_);
        if (!r) return r.error().text;
        return *r ? (*r)->token : "none";
    }
};

// Uses a session without a tenant, so the round trip also covers an absent optional field.
TEST_F(SessionStoreTest, WrittenSessionReadsBackProtectedInPrivateFiles) {
    const StoredSession s = session_of('a', std::nullopt);
    ASSERT_TRUE(store_session_locked(*store_, s));
    auto back = read_stored_session(*store_);
    ASSERT_TRUE(back && *back) << (back ? "none" : back.error().text);
    // Comparing the serialized forms covers each stored field at once.
    EXPECT_EQ(serialize_stored_session(**back), serialize_stored_session(s));

    const std::string bytes = slurp(data_ / "session.dpapi");
    EXPECT_EQ(bytes.find(s.token), std::string::npos);
    EXPECT_EQ(bytes.find("acct-1"), std::string::npos);
    EXPECT_EQ(mode_of(data_ / "session.dpapi"), 0600u);
    EXPECT_EQ(mode_of(data_ / "data-protection"), 0700u);
    EXPECT_EQ(mode_of(data_ / "data-protection" / "user.key"), 0600u);
    // The key is 32 bytes, that is 256 bits, stored raw with no header around it.
    EXPECT_EQ(fs::file_size(data_ / "data-protection" / "user.key"), 32u);
    // The full listing also proves that the save left no temporary file behind.
    EXPECT_EQ(names_in(data_), (std::vector<std::string>{"data-protection", "session.dpapi"}));
    EXPECT_EQ(names_in(data_ / "data-protection"), (std::vector<std::string>{"user.key"}));
    EXPECT_EQ(store_->storage_name(), "linux-aes-gcm-keyfile");
}

// A missing file is a normal state and not an error: reading gives an empty optional and deleting
// succeeds. The locked operations return false, since nothing can match the expected session.
TEST_F(SessionStoreTest, WithoutAFileThereIsNoSessionAndNothingRuns) {
    auto r = read_stored_session(*store_);
    ASSERT_TRUE(r);
    EXPECT_FALSE(*r);
    EXPECT_TRUE(store_->delete_file());
    EXPECT_FALSE(load_session_locked(*store_, session_of('a')).value());
    bool ran = false;
    auto step = [&](const SessionStore&) -> fdn::Result<void> {
        ran = true;
        return {};
    };
    // The false result means the step was skipped, and the flag confirms that it was not called.
    EXPECT_FALSE(with_session_locked(*store_, step, session_of('a')).value());
    EXPECT_FALSE(ran);
}

TEST_F(SessionStoreTest, EveryProtectionFailureHasTheOneText) {
    ASSERT_TRUE(store_session_locked(*store_, session_of('a')));
    const std::string good = slurp(data_ / "session.dpapi");
    struct Case {
        const char* what;
        std::function<void()> prepare;
    };
    // Each case breaks one thing. The changed byte has a single bit flipped in the middle of the
    // file, and the other user's file is intact but sealed with a different key.
    const Case cases[] = {
        {"a changed byte",
         [&] {
             std::string bad = good;
             bad[bad.size() / 2] = static_cast<char>(bad[bad.size() / 2] ^ 0x20);
             spit(data_ / "session.dpapi", bad);
         }},
        {"an empty file", [&] { spit(data_ / "session.dpapi", ""); }},
        {"another user's key",
         [&] {
             auto other = open_session_store(dir_ / "other");
             ASSERT_TRUE(store_session_locked(*other, session_of('a')));
             spit(data_ / "session.dpapi", slurp(dir_ / "other" / "session.dpapi"));
         }},
        {"other associated data",
         [&] {
             // Uses the store's own key folder, so the key is right and only the associated data
             // differs.
             auto protector = platform::key_file_data_protector(data_ / "data-protection");
             spit(data_ / "session.dpapi", protector->protect(serialize_stored_session(session_of('a')), "other").value());
         }},
    };
    for (const auto& c : cases) {
        c.prepare();
        EXPECT_EQ(read_error(), kProtectionFailed) << c.what;
        // Putting the good bytes back and reading them shows that a failure does not stick to the
        // store.
        spit(data_ / "session.dpapi", good);
        EXPECT_EQ(stored_token(), test::fake_session_token('a')) << c.what;
    }

    // A key that is gone leaves the file unreadable to a new process; no new key is made for reading.
    fs::remove(data_ / "data-protection" / "user.key");
    EXPECT_EQ(read_error(), "read fine");  // this process still holds its key
    // A newly opened store stands in for a new process, because it has to read the key from disk.
    // Making a new key here would be useless, as it could not open the old file.
    EXPECT_EQ(read_stored_session(*open_session_store(data_)).error().text, kProtectionFailed);
    EXPECT_FALSE(fs::exists(data_ / "data-protection" / "user.key"));
}

// Eight processes race to create the first key. Had any of them sealed with a key that was then
// replaced, its message could not be opened afterwards.
TEST_F(SessionStoreTest, ProcessesStartingTogetherShareOneKey) {
    int gate[2];
    // The pipe is a starting gate: nothing is written to it, and the children wait in read until
    // the write end is closed everywhere.
    ASSERT_EQ(::pipe(gate), 0);
    std::vector<pid_t> children;
    for (int i = 0; i < 8; ++i) {
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            ::close(gate[1]);
            // The child has to close its own copy of the write end first, or its read would never
            // see the end of the pipe.
            char c;
            (void)!::read(gate[0], &c, 1);  // returns when the parent closes its end
            auto protector = platform::key_file_data_protector(data_ / "data-protection");
            auto sealed = protector->protect("message " + std::to_string(i), kSessionEntropy);
            // _exit skips destructors, so a child does not delete the temporary folder that the
            // parent and the other children still use.
            if (!sealed) ::_exit(1);
            // The unnamed stream is closed at the end of this statement, so the bytes are on file
            // before _exit, which would not flush them.
            std::ofstream(dir_ / ("sealed-" + std::to_string(i)), std::ios::binary) << *sealed;
            ::_exit(0);
        }
        children.push_back(pid);
    }
    ::close(gate[0]);
    ::close(gate[1]);
    // All children must have ended before their sealed files are read. A child killed by a signal
    // fails the check as well.
    for (pid_t pid : children) {
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    auto protector = platform::key_file_data_protector(data_ / "data-protection");
    for (int i = 0; i < 8; ++i) {
        auto opened = protector->unprotect(slurp(dir_ / ("sealed-" + std::to_string(i))), kSessionEntropy);
        ASSERT_TRUE(opened) << i;
        EXPECT_EQ(*opened, "message " + std::to_string(i));
    }
    EXPECT_EQ(names_in(data_ / "data-protection"), (std::vector<std::string>{"user.key"}));
}

TEST_F(SessionStoreTest, FailedSavesKeepTheOldSessionAndLeaveNoTemporaryFile) {
    ASSERT_TRUE(store_session_locked(*store_, session_of('a')));
    const std::string target = (data_ / "session.dpapi").string();
    struct Case {
        fdn::ReplaceStep step;
        std::string error;
    };
    // The steps stand in the order a save goes through them. EIO is 5 on Linux; the rename failure
    // reports it as "code 5" and the others as "os error 5".
    const Case cases[] = {
        {fdn::ReplaceStep::create_temp, "cannot create DPAPI session temp file: Input/output error (os error 5)"},
        {fdn::ReplaceStep::write, "cannot write DPAPI session: Input/output error (os error 5)"},
        {fdn::ReplaceStep::sync_file, "cannot sync DPAPI session: Input/output error (os error 5)"},
        {fdn::ReplaceStep::rename, "cannot atomically publish DPAPI session (code 5)"},
    };
    for (const auto& c : cases) {
        // The injected failure is tied to the target path and is cleared right after the save,
        // before any ASSERT could leave the test with it still set.
        fdn::inject_replace_failure_for_tests(fdn::InjectedReplaceFailure{target, c.step, EIO});
        auto r = store_session_locked(*store_, session_of('b'));
        fdn::inject_replace_failure_for_tests(std::nullopt);
        ASSERT_FALSE(r) << c.error;
        EXPECT_EQ(r.error().text, c.error);
        EXPECT_EQ(stored_token(), test::fake_session_token('a')) << c.error;
        // Even when the rename fails, with the temporary file already complete, that file is
        // removed.
        EXPECT_EQ(names_in(data_), (std::vector<std::string>{"data-protection", "session.dpapi"})) << c.error;
    }
    ASSERT_TRUE(store_session_locked(*store_, session_of('b')));
    EXPECT_EQ(stored_token(), test::fake_session_token('b'));

    // A bare file name has no parent folder in which a temporary file could be placed, so the save
    // is refused.
    DpapiSessionStore bare("session.dpapi", platform::key_file_data_protector(data_ / "data-protection"));
    EXPECT_EQ(bare.save_plaintext("{}").error().text, "DPAPI session path has no parent");
}

TEST_F(SessionStoreTest, LeftoverTemporaryFileOfThisProcessIsCleared) {
    ASSERT_TRUE(store_session_locked(*store_, session_of('a')));
    // The name holds the process id, so a leftover under this name comes from an earlier process
    // that had the same id.
    const fs::path temp = data_ / (".session.dpapi.tmp-" + std::to_string(::getpid()));
    EXPECT_EQ(store_->temp_path(), temp);
    spit(temp, "half a session from a process that died");
    ASSERT_TRUE(store_session_locked(*store_, session_of('b')));
    EXPECT_EQ(stored_token(), test::fake_session_token('b'));
    EXPECT_FALSE(fs::exists(temp));

    // Something there that is no file is not removed, and the save says why it cannot go on.
    fs::create_directories(temp / "inside");
    auto r = store_session_locked(*store_, session_of('c'));
    ASSERT_FALSE(r);
    // The leftover is now a folder with something in it. The save fails with EEXIST, which is 17,
    // and the session stored before stays readable.
    EXPECT_EQ(r.error().text, "cannot create DPAPI session temp file: File exists (os error 17)");
    EXPECT_EQ(stored_token(), test::fake_session_token('b'));
}

TEST_F(SessionStoreTest, LockedOperationsActOnlyOnTheSameSignIn) {
    const StoredSession stored = session_of('a', "tenant-a", "ada@example.test");
    struct Case {
        const char* what;
        StoredSession expected;
        bool same;
    };
    // The token and the tenant decide whether it is the same sign-in. A changed e-mail does not
    // count, so an edited profile does not stop a logout.
    const Case cases[] = {
        {"changed tenant", session_of('a', "tenant-b"), false},
        {"replaced token", session_of('z'), false},
        {"changed e-mail only", session_of('a', "tenant-a", "other@example.test"), true},
    };
    for (const auto& c : cases) {
        // Stored again in each round, because a matching case deletes the file.
        ASSERT_TRUE(store_session_locked(*store_, stored));
        EXPECT_EQ(load_session_locked(*store_, c.expected).value(), c.same) << c.what;
        // The result has two levels: an error if something failed, otherwise a bool that tells
        // whether the step ran.
        auto deleted = with_session_locked(*store_, [](const SessionStore& s) { return s.delete_file(); }, c.expected);
        ASSERT_TRUE(deleted);
        EXPECT_EQ(*deleted, c.same) << c.what;
        EXPECT_EQ(stored_token(), c.same ? "none" : stored.token) << c.what;
    }
    // A failing step's failure is the result.
    ASSERT_TRUE(store_session_locked(*store_, stored));
    // The step ran and failed, so its error comes back instead of the false that means a different
    // session.
    auto failed = with_session_locked(*store_, [](const SessionStore&) -> fdn::Result<void> { return fdn::fail("step failed"); },
                                      stored);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().text, "step failed");
}

TEST_F(SessionStoreTest, KilledWritersLeaveTheOldOrTheNewSession) {
    ASSERT_TRUE(store_session_locked(*store_, session_of('a')));
    // A fixed seed repeats the same random choices on each run, though the exact moment of a kill
    // still depends on scheduling.
    std::mt19937 random(12345);
    for (int round = 0; round < 25; ++round) {
        // The first write has i = 0 and stores 'b', the next 'a', and so on, so neighbouring
        // writes always differ.
        int i = 0;
        // A write that fails is no harm here: the store must still hold one whole session.
        ASSERT_TRUE(fdn::test::kill_mid_write([&] {
            (void)store_session_locked(*store_, session_of(i++ % 2 ? 'a' : 'b'));
            return true;
        }, std::chrono::microseconds(4000), random));
        // A torn file would give an error text and a missing one "none". Neither equals a token,
        // so both fail the check and are printed.
        const std::string token = stored_token();
        EXPECT_TRUE(token == test::fake_session_token('a') || token == test::fake_session_token('b')) << token;
    }
}

}  // namespace
}  // namespace lwcore
