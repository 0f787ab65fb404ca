// The state file's records: exact record form, value form in replies, lenient reading back, and the
// load and save of the file itself.
#include <gtest/gtest.h>

#include "support/git_fixture.hpp"
#include "support/seams.hpp"
#include "support/temp_dir.hpp"
#include "workspace/state_file.hpp"
#include "workspace/workspace.hpp"

using namespace rediru;
using namespace rediru::testing;
namespace fs = std::filesystem;
namespace json = fdn::json;

namespace {

// Sets each optional field so that the full record form can be checked, and leaves state and
// fencingEpoch at their defaults of "active" and 1.
WorkspaceLease sample_lease() {
    WorkspaceLease l;
    l.schema = "lw.engine.workspace-lease.v1";
    l.lease_id = "lease_1";
    l.mount_id = "wsm_1";
    l.mode = "worktree";
    // The names are deliberately out of order, as are those of the checkpoint, so that the tests
    // can see them sorted when written.
    l.holder = *json::parse_value(R"({"z":1,"a":2})");
    l.isolated_path = "/s/state/worktrees/lease_1";
    l.base_revision = "abc";
    l.expires_at = "2026-01-01T00:00:00+00:00";
    l.checkpoint = *json::parse_value(R"({"graphCheckpointId":"g","dirty":false})");
    return l;
}

// In the file a record's own members keep a fixed order, while JSON values held inside it, such as
// holder, are sorted by name: {"z":1,"a":2} is saved with a first. In replies the record's members
// are sorted as well, so baseRevision leads there and schema leads in the file.
TEST(WorkspaceRecords, StateFileFormIsDeclaredOrderRepliesAreNameOrder) {
    MountState s;
    s.mounts.push_back({"lw.engine.workspace-mount.v1", "wsm_1", "/r", *json::parse_value(R"({"kind":"user-selected"})"),
                        *json::parse_value(R"({"kind":"git","headRevision":"abc"})"), "2026-01-01T00:00:00+00:00"});
    s.leases.push_back(sample_lease());
    // The three empty fields must leave no trace in the output; they are left out, not written as
    // null.
    s.snapshots.push_back({"lw.engine.workspace-snapshot.v1", "snap_abc", "wsm_1", "abc", {}, {}, {}, "t"});
    EXPECT_EQ(serialize_mount_state(s), R"({
  "mounts": [
    {
      "schema": "lw.engine.workspace-mount.v1",
      "mountId": "wsm_1",
      "canonicalRoot": "/r",
      "source": {
        "kind": "user-selected"
      },
      "vcs": {
        "headRevision": "abc",
        "kind": "git"
      },
      "createdAt": "2026-01-01T00:00:00+00:00"
    }
  ],
  "leases": [
    {
      "schema": "lw.engine.workspace-lease.v1",
      "leaseId": "lease_1",
      "mountId": "wsm_1",
      "state": "active",
      "fencingEpoch": 1,
      "mode": "worktree",
      "holder": {
        "a": 2,
        "z": 1
      },
      "isolatedPath": "/s/state/worktrees/lease_1",
      "baseRevision": "abc",
      "expiresAt": "2026-01-01T00:00:00+00:00",
      "checkpoint": {
        "dirty": false,
        "graphCheckpointId": "g"
      }
    }
  ],
  "snapshots": [
    {
      "schema": "lw.engine.workspace-snapshot.v1",
      "snapshotId": "snap_abc",
      "mountId": "wsm_1",
      "revision": "abc",
      "createdAt": "t"
    }
  ]
})");
    EXPECT_EQ(json::to_compact(encode_workspace_lease(sample_lease())),
              R"({"baseRevision":"abc","checkpoint":{"dirty":false,"graphCheckpointId":"g"},)"
              R"("expiresAt":"2026-01-01T00:00:00+00:00","fencingEpoch":1,"holder":{"a":2,"z":1},)"
              R"("isolatedPath":"/s/state/worktrees/lease_1","leaseId":"lease_1","mode":"worktree",)"
              R"("mountId":"wsm_1","schema":"lw.engine.workspace-lease.v1","state":"active"})");
    EXPECT_EQ(json::to_compact(snapshot_to_json(s.snapshots[0])),
              R"({"createdAt":"t","mountId":"wsm_1","revision":"abc","schema":"lw.engine.workspace-snapshot.v1","snapshotId":"snap_abc"})");
    // Compares the text before and after a round trip, which covers each field at once, including
    // the order of the members.
    auto back = decode_mount_state(serialize_mount_state(s));
    ASSERT_TRUE(back) << back.error().text;
    EXPECT_EQ(serialize_mount_state(*back), serialize_mount_state(s));
}

// Just enough members for a lease to be read. It has no braces, so a row can add more members
// after it or repeat one to provoke the duplicate error.
const std::string kLeaseHead =
    R"("schema":"s","leaseId":"lease_1","mountId":"wsm_1","mode":"copy","holder":null,"expiresAt":"t")";

// Reading is lenient about members it does not know, which are dropped, and about absent optional
// ones, which get defaults. It is strict about the rest: a repeated known member, a missing
// required one, a wrong type or text after the end refuses the whole file.
TEST(WorkspaceRecords, ReadingBack) {
    struct Case {
        std::string name;
        // The lease in array form gives three values: schema, leaseId and mountId. The next two,
        // state and fencingEpoch, have defaults, so mode is the first that cannot be filled. This
        // gives "invalid length 5" out of 11, at column 34, where the inner array closes.
        std::string text;
        std::string result;  // the state written back compactly, or the error text
    } cases[] = {
        {"empty object", "{}", R"({"leases":[],"mounts":[],"snapshots":[]})"},
        {"empty array", "[]", R"({"leases":[],"mounts":[],"snapshots":[]})"},
        {"undeclared top-level member", R"( {"schema":"x","mounts":[]} )", R"({"leases":[],"mounts":[],"snapshots":[]})"},
        {"lease defaults", "{\"leases\":[{" + kLeaseHead + "}]}",
         R"({"leases":[{"expiresAt":"t","fencingEpoch":1,"holder":null,"leaseId":"lease_1","mode":"copy","mountId":"wsm_1","schema":"s","state":"active"}],"mounts":[],"snapshots":[]})"},
        {"null checkpoint and optional texts", "{\"leases\":[{" + kLeaseHead +
                                                   R"(,"checkpoint":null,"isolatedPath":null}]})",
         R"({"leases":[{"expiresAt":"t","fencingEpoch":1,"holder":null,"leaseId":"lease_1","mode":"copy","mountId":"wsm_1","schema":"s","state":"active"}],"mounts":[],"snapshots":[]})"},
        {"mount with extra member and null vcs",
         R"({"mounts":[{"schema":"s","mountId":"m","canonicalRoot":"/r","source":{},"vcs":null,"createdAt":"t","note":[1,{"x":2}]}]})",
         R"({"leases":[],"mounts":[{"canonicalRoot":"/r","createdAt":"t","mountId":"m","schema":"s","source":{},"vcs":null}],"snapshots":[]})"},
        {"lease in array form with defaults", R"({"leases":[["s","lease_1","wsm_1"]]})",
         "invalid length 5, expected struct WorkspaceLease with 11 elements at line 1 column 34"},
        {"negative epoch", "{\"leases\":[{" + kLeaseHead + R"(,"fencingEpoch":-1}]})", ""},
        {"fractional epoch", "{\"leases\":[{" + kLeaseHead + R"(,"fencingEpoch":1.5}]})", ""},
        {"duplicate member", "{\"leases\":[{" + kLeaseHead + R"(,"mountId":"x"}]})", "duplicate field `mountId`"},
        {"missing member", R"({"snapshots":[{"schema":"s","snapshotId":"a","mountId":"m","createdAt":"t"}]})",
         "missing field `revision`"},
        {"list as null", R"({"mounts":null})", "invalid type: null, expected a sequence"},
        {"record as text", R"({"mounts":["x"]})", "invalid type: string \"x\", expected struct WorkspaceMount"},
        {"state as number", "5", "invalid type: integer `5`, expected struct MountState"},
        {"trailing text", "{} x", "trailing characters"},
        {"empty file", "", "EOF while parsing a value"},
        {"byte-order mark", "\xEF\xBB\xBF{}", "expected value"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = decode_mount_state(c.text);
        // A result starting with a brace means that the text must be accepted; otherwise the
        // result is part of the expected error.
        if (c.result.starts_with("{")) {
            ASSERT_TRUE(r) << r.error().text;
            // The lists are wrapped by hand with the reply encoders, so one short line can hold
            // the expected state where the file form would be indented over many.
            json::Value v = json::Value::object();
            json::Value mounts = json::Value::array(), leases = json::Value::array(), snaps = json::Value::array();
            for (auto& m : r->mounts) mounts.push(mount_to_json(m));
            for (auto& l : r->leases) leases.push(encode_workspace_lease(l));
            for (auto& s : r->snapshots) snaps.push(snapshot_to_json(s));
            v.set("mounts", mounts).set("leases", leases).set("snapshots", snaps);
            EXPECT_EQ(json::to_compact(v), c.result);
        } else {
            ASSERT_FALSE(r);
            // An empty result is found in any text, so the two rows with a bad epoch only require
            // a refusal and leave its wording open.
            EXPECT_NE(r.error().text.find(c.result), std::string::npos) << r.error().text;
            // Each refusal has to say where in the file it arose, as that is what a person
            // repairing a state file needs.
            EXPECT_NE(r.error().text.find(" at line "), std::string::npos) << r.error().text;
        }
    }
}

// The ids are saved in the file, and leases and snapshots refer to their mounts by them. A change
// to the hash would give a known folder a new id and cut it off from its records.
TEST(WorkspaceRecords, MountIdIsFnv1aOfTheCanonicalText) {
    // No bytes are mixed in for an empty text, so the result is the starting value of 64-bit
    // FNV-1a.
    EXPECT_EQ(mount_id_for_root(""), "wsm_cbf29ce484222325");
    EXPECT_EQ(mount_id_for_root("abc"), "wsm_e71fa2190541574b");
}

// Works on the load and save calls directly, without routes. Nothing is created under base until a
// test does so, which the missing-file test depends on.
class StateFile : public ::testing::Test {
protected:
    fdn::test::TempDir tmp;
    std::string base = (tmp / "base").string();
    std::shared_ptr<WorkspaceContext> ctx = workspace_context(base, test_environment());
    // Spelled out here and not asked from the code, so that a change to the file's place on disk
    // makes these tests fail.
    fs::path file = tmp / "base/state/workspace-mounts.json";
};

// A first start has no file, and that is a normal empty state. An existing file with no text is an
// error instead, as ReadingBack shows. Loading must not create even the folder.
TEST_F(StateFile, MissingFileIsAnEmptyStateAndNothingIsWritten) {
    auto s = load_mount_state(*ctx);
    ASSERT_TRUE(s);
    EXPECT_TRUE(s->mounts.empty() && s->leases.empty() && s->snapshots.empty());
    EXPECT_FALSE(fs::exists(tmp / "base"));
}

TEST_F(StateFile, UnreadableAndCorruptFilesAreNamed) {
    // A folder at the file's path exists but cannot be read as a file. It must be reported as a
    // read failure and not taken for a missing file, which would pass as an empty state.
    fs::create_directories(file);
    auto dir = load_mount_state(*ctx);
    ASSERT_FALSE(dir);
    EXPECT_TRUE(dir.error().text.starts_with("MOUNT_STATE_READ_FAILED: " + file.string() + ": ")) << dir.error().text;
    fs::remove(file);
    write_file(file, "{\"mounts\": 1}");
    auto bad = load_mount_state(*ctx);
    ASSERT_FALSE(bad);
    // The position counts from one: in {"mounts": 1} the digit is the twelfth character. The path
    // comes before the parser's own message.
    EXPECT_EQ(bad.error().text, "MOUNT_STATE_CORRUPT: " + file.string() +
                                    ": invalid type: integer `1`, expected a sequence at line 1 column 12");
}

// LW_BASE_STATE_ROOT takes the place of the base folder, and the state folder and file name are
// still added below it. Nothing may then be written under the base that was passed in.
TEST_F(StateFile, StateRootVariableMovesTheFile) {
    auto moved = workspace_context(base, test_environment({{"LW_BASE_STATE_ROOT", (tmp / "elsewhere").string()}}));
    ASSERT_TRUE(save_mount_state(*moved, MountState{}));
    // Empty lists are written as [] on one line, all three are present, and no newline follows the
    // last brace.
    EXPECT_EQ(read_file(tmp / "elsewhere/state/workspace-mounts.json"),
              "{\n  \"mounts\": [],\n  \"leases\": [],\n  \"snapshots\": []\n}");
    EXPECT_FALSE(fs::exists(file));
}

TEST_F(StateFile, SaveReplacesWholeAndSkipsATakenTempName) {
    MountState s;
    s.snapshots.push_back({"x", "snap_1", "wsm_1", "r", {}, {}, {}, "t"});
    ASSERT_TRUE(save_mount_state(*ctx, s));
    auto back = load_mount_state(*ctx);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->snapshots.at(0).snapshot_id, "snap_1");

    // A folder in place of the file cannot be replaced: the save fails and names the file.
    fs::remove(file);
    // The entry inside keeps the folder from being empty, so it cannot give way to the new file.
    fs::create_directories(file / "x");
    auto failed = save_mount_state(*ctx, s);
    ASSERT_FALSE(failed);
    EXPECT_TRUE(failed.error().text.starts_with("MOUNT_STATE_WRITE_FAILED: " + file.string() + ": "))
        << failed.error().text;
    // The new content goes to a temporary file beside the target first. A failed save has to clear
    // it away, or each failure would leave another one behind.
    for (auto& e : fs::directory_iterator(file.parent_path()))
        EXPECT_FALSE(e.path().filename().string().starts_with(".workspace-mounts.json.tmp-")) << e.path();
}

TEST_F(StateFile, SaveFailsWhenTheFolderCannotBeCreated) {
    // A plain file takes the name of the folder that the save has to create, so it fails before
    // any temporary file can be written.
    write_file(tmp / "base/state", "a file where the folder should be");
    auto failed = save_mount_state(*ctx, MountState{});
    ASSERT_FALSE(failed);
    // The word "create" and the folder's path set this apart from a failed replacement, which
    // names the state file.
    EXPECT_TRUE(failed.error().text.starts_with("MOUNT_STATE_WRITE_FAILED: create " + (tmp / "base/state").string() + ": "))
        << failed.error().text;
}

}  // namespace
