// The folder of spooled request bodies, which every start empties: whatever stands at its path, a start
// changes nothing outside the state root. A link there goes as a link and a folder takes its place;
// anything else in the way stops the start with a text naming it, left as it is, and so does anything
// but a folder at `state` or at the state root. The state folder above it may be a link of the user's.
// What lies inside never stops a start, and a folder removed while the service runs is reached again.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "support/service_process.hpp"

namespace {

namespace fs = std::filesystem;
using rediru::testing::ServiceProcess;
using fdn::test::TempDir;

std::string file_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

unsigned mode_bits(const fs::path& path) {
    struct stat st{};
    return ::lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// A folder of the user's outside the state root: two files and a folder, mode 0755.
void plant_users_folder(const TempDir& tmp) {
    tmp.write("user/thesis.txt", "chapter one");
    tmp.write("user/photos/a.jpg", "jpeg bytes");
    fs::permissions(tmp / "user", fs::perms(0755));
}

void expect_users_folder_untouched(const TempDir& tmp) {
    EXPECT_EQ(file_text(tmp / "user/thesis.txt"), "chapter one");
    EXPECT_EQ(file_text(tmp / "user/photos/a.jpg"), "jpeg bytes");
    EXPECT_EQ(mode_bits(tmp / "user"), 0755u);
}

}  // namespace

TEST(RequestBodyFolder, StartChangesNothingOutsideTheStateRoot) {
    struct Case {
        std::string name;
        // Puts what stands at (or above) state/request-bodies under the state root tmp/state.
        std::function<void(const TempDir&)> plant;
        // Empty: the start serves, and the folder is a real one of mode 0700, empty. Else the start
        // stops with exit code 101 and this on standard error ({state} for the state root's path).
        std::string refusal;
    } cases[] = {
        {"a link to a folder of the user's",
         [](const TempDir& tmp) {
             plant_users_folder(tmp);
             fs::create_directories(tmp / "state/state");
             fs::create_directory_symlink(tmp / "user", tmp / "state/state/request-bodies");
         },
         ""},
        {"a dangling link",
         [](const TempDir& tmp) {
             plant_users_folder(tmp);
             fs::create_directories(tmp / "state/state");
             fs::create_directory_symlink(tmp / "nowhere", tmp / "state/state/request-bodies");
         },
         ""},
        {"what a crash left, links to the user's files among it",
         [](const TempDir& tmp) {
             plant_users_folder(tmp);
             tmp.write("state/state/request-bodies/lw-request-body-a1b2c3", "half a body");
             tmp.write("state/state/request-bodies/inner/deeper/left", "x");
             fs::create_directory_symlink(tmp / "user", tmp / "state/state/request-bodies/inner/to-folder");
             fs::create_symlink(tmp / "user/thesis.txt", tmp / "state/state/request-bodies/to-file");
             fs::permissions(tmp / "state/state/request-bodies/inner/deeper", fs::perms(0500));
         },
         ""},
        {"a regular file",
         [](const TempDir& tmp) {
             plant_users_folder(tmp);
             tmp.write("state/state/request-bodies", "not a folder");
         },
         "re-diru: fatal: bind: cannot make the request body folder {state}/state/request-bodies: a regular file is "
         "in the way at {state}/state/request-bodies; it was left as it is\n"},
        {"a regular file at state",
         [](const TempDir& tmp) {
             plant_users_folder(tmp);
             tmp.write("state/state", "not a folder");
         },
         "re-diru: fatal: state: cannot keep files in {state}/state: a regular file is in the way at {state}/state; "
         "it was left as it is\n"},
        {"a dangling link at state",
         [](const TempDir& tmp) {
             plant_users_folder(tmp);
             fs::create_directory_symlink(tmp / "nowhere", tmp / "state/state");
         },
         "re-diru: fatal: state: cannot keep files in {state}/state: a link that leads nowhere is in the way at "
         "{state}/state; it was left as it is\n"},
        {"a dangling link at the state root",
         [](const TempDir& tmp) {
             plant_users_folder(tmp);
             fs::remove(tmp / "state");
             fs::create_directory_symlink(tmp / "nowhere", tmp / "state");
         },
         "re-diru: fatal: state: cannot keep files in {state}/state: a link that leads nowhere is in the way at "
         "{state}; it was left as it is\n"},
        {"a regular file at the state root",
         [](const TempDir& tmp) {
             plant_users_folder(tmp);
             fs::remove(tmp / "state");
             tmp.write("state", "not a folder");
         },
         "re-diru: fatal: state: cannot keep files in {state}/state: a regular file is in the way at {state}; it was "
         "left as it is\n"},
        {"the state folder a link, with what a crash left in the folder inside",
         [](const TempDir& tmp) {
             plant_users_folder(tmp);
             tmp.write("elsewhere/request-bodies/left", "half a body");
             tmp.write("elsewhere/service-logs/kept.log", "kept");
             fs::create_directory_symlink(tmp / "elsewhere", tmp / "state/state");
         },
         ""},
        {"folders nested 40 deep, a link to the user's folder at the bottom",
         [](const TempDir& tmp) {
             plant_users_folder(tmp);
             fs::path deep = tmp / "state/state/request-bodies";
             for (int i = 0; i < 40; ++i) {
                 deep /= "d";
                 tmp.write(fs::relative(deep / "f", tmp.path()), "x");
             }
             fs::create_directory_symlink(tmp / "user", deep / "to-folder");
         },
         ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir tmp;
        fs::create_directories(tmp / "state");
        c.plant(tmp);
        auto svc = ServiceProcess::start(tmp);
        const fs::path folder = tmp / "state/state/request-bodies";
        if (c.refusal.empty()) {
            ASSERT_TRUE(svc.wait_for_banner()) << svc.stderr_text();
            EXPECT_TRUE(fs::is_directory(fs::symlink_status(folder)));
            EXPECT_EQ(mode_bits(folder), 0700u);
            EXPECT_TRUE(fs::is_empty(folder));
            EXPECT_FALSE(fs::exists(fs::symlink_status(tmp / "nowhere")));
            EXPECT_EQ(svc.stop(), 0);
        } else {
            EXPECT_EQ(svc.wait_exit(), 101);
            std::string expected = c.refusal;
            for (std::size_t at; (at = expected.find("{state}")) != std::string::npos;)
                expected.replace(at, 7, svc.state_root());
            EXPECT_TRUE(svc.stderr_text().ends_with(expected)) << svc.stderr_text();
        }
        expect_users_folder_untouched(tmp);
        if (c.name == "a regular file") {
            EXPECT_EQ(file_text(folder), "not a folder");
        }
        if (c.name == "a regular file at state") {
            EXPECT_EQ(file_text(tmp / "state/state"), "not a folder");
        }
        if (c.name == "a dangling link at state") {
            EXPECT_TRUE(fs::is_symlink(tmp / "state/state"));
            EXPECT_FALSE(fs::exists(fs::symlink_status(tmp / "nowhere")));
        }
        if (c.name == "a dangling link at the state root") {
            EXPECT_TRUE(fs::is_symlink(tmp / "state"));
            EXPECT_FALSE(fs::exists(fs::symlink_status(tmp / "nowhere")));
        }
        if (c.name == "a regular file at the state root") {
            EXPECT_EQ(file_text(tmp / "state"), "not a folder");
        }
        if (c.name.starts_with("the state folder a link")) {
            EXPECT_TRUE(fs::is_symlink(tmp / "state/state"));
            EXPECT_EQ(file_text(tmp / "elsewhere/service-logs/kept.log"), "kept");
        }
    }
}

// A body of 300 KiB needs a spool file. Whatever became of the folder while the service ran (removed,
// made again by the user, a link put in its place), or where the whole state is a link to a folder
// that an earlier run left, the body gets its real answer, the state kept by then stays, and nothing
// outside the state root changes.
TEST(RequestBodyFolder, SpooledBodiesAreAnsweredWhateverBecameOfTheFolder) {
    struct Case {
        std::string name;
        std::function<void(const TempDir&)> before_start;
        std::function<void(const TempDir&)> while_serving;
        bool earlier_mount = false;  // the state holds a mount of an earlier run's
    } cases[] = {
        {"the folder removed", [](const TempDir&) {},
         [](const TempDir& tmp) { fs::remove_all(tmp / "state/state/request-bodies"); }},
        {"the folder removed and made again by the user", [](const TempDir&) {},
         [](const TempDir& tmp) {
             fs::remove_all(tmp / "state/state/request-bodies");
             fs::create_directory(tmp / "state/state/request-bodies");
         }},
        {"the folder removed and a link to the user's folder put in its place", [](const TempDir&) {},
         [](const TempDir& tmp) {
             fs::remove_all(tmp / "state/state/request-bodies");
             fs::create_directory_symlink(tmp / "user", tmp / "state/state/request-bodies");
         }},
        {"the state folder a link to an earlier run's state",
         [](const TempDir& tmp) {
             fs::create_directories(tmp / "earlier-mount");
             auto earlier = ServiceProcess::start(tmp, {{"LW_BASE_STATE_ROOT", (tmp / "earlier").string()}});
             ASSERT_TRUE(earlier.wait_for_banner()) << earlier.stderr_text();
             const std::string path = (tmp / "earlier-mount").string();
             ASSERT_EQ(earlier.post("/api/workspace/mounts", R"({"path":")" + path + R"("})", rediru::testing::kJsonContent)
                           .status,
                       200);
             ASSERT_EQ(earlier.stop(), 0);
             tmp.write("earlier/state/request-bodies/left", "half a body");
             fs::create_directory_symlink(tmp / "earlier/state", tmp / "state/state");
         },
         [](const TempDir&) {}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir tmp;
        fs::create_directories(tmp / "state");
        fs::create_directories(tmp / "mount");
        plant_users_folder(tmp);
        c.before_start(tmp);
        if (::testing::Test::HasFatalFailure()) return;
        auto svc = ServiceProcess::start(tmp);
        ASSERT_TRUE(svc.wait_for_banner()) << svc.stderr_text();
        c.while_serving(tmp);

        const std::string path = (tmp / "mount").string();
        std::string body = R"({"path":")" + path + R"("})";
        body.append(300 * 1024, ' ');
        auto posted = svc.post("/api/workspace/mounts", body, rediru::testing::kJsonContent);
        EXPECT_EQ(posted.status, 200) << posted.body;
        auto listed = svc.get("/api/workspace/mounts");
        EXPECT_NE(listed.body.find("\"" + path + "\""), std::string::npos) << listed.body;
        if (c.earlier_mount) {
            EXPECT_NE(listed.body.find("\"" + (tmp / "earlier-mount").string() + "\""), std::string::npos) << listed.body;
        }
        EXPECT_EQ(svc.stop(), 0);

        const fs::path folder = tmp / "state/state/request-bodies";
        EXPECT_TRUE(fs::is_directory(fs::symlink_status(folder)));
        EXPECT_EQ(mode_bits(folder), 0700u);
        EXPECT_TRUE(fs::is_empty(folder));
        expect_users_folder_untouched(tmp);
    }
}

// What the start cannot remove from the folder (a file that the system keeps from being removed, folders
// nested deeper than it goes) stays, named in the log, and the start goes on; everything else goes.
TEST(RequestBodyFolder, StartGoesOnPastWhatItCannotRemove) {
    std::string deep = "d";
    for (int i = 1; i < 260; ++i) deep += "/d";
    struct Case {
        std::string name;
        std::string planted;  // below the folder, a file
        bool immutable;       // the file made unremovable
        std::string logged;   // {folder} for the folder's path
    } cases[] = {
        {"a file the system keeps", "a/b/kept", true,
         "request body folder: cannot remove {folder}/a/b/kept: Operation not permitted; it was left as it is\n"},
        {"folders nested 260 deep", deep + "/f", false,
         "request body folder: cannot remove {folder}/" + deep.substr(0, 256 * 2 + 1) +
             ": folders nested more than 256 deep; it was left as it is\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir tmp;
        const fs::path folder = tmp / "state/state/request-bodies";
        const fs::path planted = folder / c.planted;
        tmp.write(fs::relative(planted, tmp.path()), "x");
        tmp.write("state/state/request-bodies/a/b/gone", "x");
        tmp.write("state/state/request-bodies/a/gone", "x");
        tmp.write("state/state/request-bodies/gone", "x");
        struct Unlock {
            std::string path;
            ~Unlock() {
                if (!path.empty()) (void)std::system(("chattr -i '" + path + "'").c_str());
            }
        } unlock;
        if (c.immutable) {
            if (std::system(("chattr +i '" + planted.string() + "' 2>/dev/null").c_str()) != 0) {
                std::fprintf(stderr, "skipped: no file can be made unremovable here\n");
                continue;
            }
            unlock.path = planted.string();
        }

        auto svc = ServiceProcess::start(tmp);
        ASSERT_TRUE(svc.wait_for_banner()) << svc.stderr_text();
        std::string logged = c.logged;
        logged.replace(logged.find("{folder}"), 8, folder.string());
        EXPECT_NE(svc.stderr_text().find(logged), std::string::npos) << svc.stderr_text();
        std::string body = R"({"path":")" + tmp.path().string() + R"("})";
        body.append(300 * 1024, ' ');
        EXPECT_EQ(svc.post("/api/workspace/mounts", body, rediru::testing::kJsonContent).status, 200);
        EXPECT_EQ(svc.stop(), 0);
        // Only the planted file and the folders above it stay.
        std::vector<std::string> left;
        for (const auto& entry : fs::recursive_directory_iterator(folder))
            left.push_back(fs::relative(entry.path(), folder).string());
        std::vector<std::string> expected;
        for (fs::path at = c.planted; !at.empty(); at = at.parent_path()) expected.push_back(at.string());
        std::sort(left.begin(), left.end());
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(left, expected);
    }
}
