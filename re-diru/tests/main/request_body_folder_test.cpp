// The folder of spooled request bodies, which every start empties: whatever stands at its path, a start
// changes nothing outside the state root. A link there goes as a link and a folder takes its place;
// anything else in the way stops the start with a text naming it, left as it is.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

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
        {"the state folder a link",
         [](const TempDir& tmp) {
             plant_users_folder(tmp);
             tmp.write("elsewhere/request-bodies/kept", "kept");
             fs::create_directory_symlink(tmp / "elsewhere", tmp / "state/state");
         },
         "re-diru: fatal: bind: cannot make the request body folder {state}/state/request-bodies: {state}/state is a "
         "symbolic link, and the folder that every start empties is never reached through one; nothing was "
         "changed\n"},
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
        if (c.name == "the state folder a link") {
            EXPECT_EQ(file_text(tmp / "elsewhere/request-bodies/kept"), "kept");
        }
    }
}
