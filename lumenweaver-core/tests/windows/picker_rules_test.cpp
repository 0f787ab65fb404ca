// Where pickers start, and the workspace name and flow address of a workflow file.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "support/temp_dir.hpp"
#include "windows/flow_file.hpp"
#include "windows/pickers.hpp"

namespace lwcore {
namespace {

namespace fs = std::filesystem;

// The candidates come in order: the defaultPath option, the workspace, the workspace's parent,
// then the home folder from the environment.
TEST(PickerStartFolder, TheFirstAbsoluteExistingFolderOfTheCandidates) {
    fdn::test::TempDir root("lw-picker-start");
    const fs::path ws = root / "ws" / "proj", home = root / "home", profile = root / "profile";
    for (const auto& d : {ws, home, profile / "Documents"}) fs::create_directories(d);
    // Exists but is no folder, for the row that must pass it over.
    std::ofstream(root / "file.txt") << "x";
    const std::string r = root.path().string();
    using Vars = platform::Environment::Variables;
    struct Row {
        std::string options;  // empty: none
        std::string workspace;
        Vars env;
        std::optional<std::string> expect;
    };
    // In the third row after the first, the workspace "gone" does not exist, so its parent is
    // taken. A HOME that is set but relative or empty still shuts out USERPROFILE, and the result
    // is none.
    const Row rows[] = {
        {R"({"defaultPath":")" + r + R"(/ws"})", ws.string(), {}, r + "/ws"},
        // A file, a relative text and a number are no candidates; nothing is normalised.
        {R"({"defaultPath":")" + r + R"(/file.txt"})", ws.string() + "/", {}, ws.string() + "/"},
        {R"({"defaultPath":"ws"})", "", {{"HOME", home.string()}}, home.string()},
        {R"({"defaultPath":7})", (ws / "gone").string(), {}, ws.string()},
        {R"(["not","an","object"])", "", {{"HOME", home.string()}}, home.string()},
        // USERPROFILE only while HOME is not set at all; its Documents first.
        {"", "", {{"USERPROFILE", profile.string()}}, (profile / "Documents").string()},
        {"", "", {{"HOME", "relative"}, {"USERPROFILE", profile.string()}}, std::nullopt},
        {"", "", {{"HOME", ""}, {"USERPROFILE", profile.string()}}, std::nullopt},
        {"", "", {}, std::nullopt},
    };
    for (const auto& row : rows) {
        std::optional<fdn::json::Value> options;
        // Keeps "no options" apart from options that parse but are no object, like the array row.
        if (!row.options.empty()) options = *fdn::json::parse(row.options);
        // The variables come from the row alone, so the HOME of the test run cannot change a
        // result.
        EXPECT_EQ(picker_start_folder(options, row.workspace, platform::Environment::of(row.env)), row.expect)
            << row.options << " " << row.workspace;
    }
}

TEST(FlowFile, WorkspaceNameAndFlowAddress) {
    // The extension is dropped, each run of other characters becomes one underscore, and
    // underscores at the ends go: "My Flow (2nd)" gives "My_Flow_2nd". Letters outside ASCII count
    // as other characters, and a name with nothing left becomes "Flow". In ".zuzod" the leading
    // dot starts no extension, so "zuzod" remains.
    const std::pair<std::string, std::string> names[] = {
        {"My Flow (2nd).zuzod", "My_Flow_2nd"},
        {"__a--b__.x.zuzod", "a--b_x"},
        {"\u00e9t\u00e9.zuzod", "t"},
        {"\u00e9\u00e8.zuzod", "Flow"},
        {".zuzod", "zuzod"},
        {"(((.zuzod", "Flow"},
    };
    for (const auto& [file, name] : names) EXPECT_EQ(flow_workspace_name(file), name) << file;
    // The path is form-encoded into the query: a space becomes "+", a slash "%2F" and the brackets
    // "%28" and "%29".
    EXPECT_EQ(zuzod_flow_url(3200, "/home/me/My Flow (2nd).zuzod"),
              "http://127.0.0.1:3200/?zuzod=%2Fhome%2Fme%2FMy+Flow+%282nd%29.zuzod");
}

}  // namespace
}  // namespace lwcore
