/*
 * Table tests for the two readers in supervisor/worker_home.hpp, run against real files, folders,
 * links and a FIFO. In both tests a row's make function builds one situation inside a temporary
 * folder, the reader is called on the resulting path, and its answer is turned into text and
 * compared with the row's expectation. A new case therefore needs only a new row. The receipt
 * table covers what the file may be and hold, while the home table covers the folder and its
 * config.json.
 */
#include "supervisor/worker_home.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <functional>
#include <string>

#include "support/temp_dir.hpp"

namespace lwcore {
namespace {

namespace fs = std::filesystem;

// Gives each outcome a form the table can compare, with "from " keeping an accepted home apart
// from an error message. The last std::get throws for an alternative not handled above, so a new
// one needs its own branch here.
std::string describe(const ReceiptReading& r) {
    if (std::holds_alternative<ReceiptAbsent>(r)) return "absent";
    if (auto* s = std::get_if<ReceiptStartedFrom>(&r)) return "from " + s->home.string();
    return std::get<ReceiptUnusable>(r).message;
}

TEST(GatewayReceipt, Table) {
    struct Case {
        const char* name;
        std::function<void(const fs::path& receipt, const fs::path& dir)> make;
        // Compared as a prefix: the dangling row stops after "target: ", so the text that follows
        // it is left open.
        std::string result;
    };
    auto content = [](std::string text) {
        // Captures the text by value, because the row's function runs long after content() has
        // returned.
        return [text](const fs::path& p, const fs::path&) { std::ofstream(p, std::ios::binary) << text; };
    };
    const Case cases[] = {
        {"none", [](auto&, auto&) {}, "absent"},
        {"folder", [](auto& p, auto&) { fs::create_directories(p); }, "Rovoze gateway ownership receipt is not a regular file"},
        {"link", [](auto& p, auto& d) {
             // The temporary stream closes at the end of this statement, so the JSON is on disk
             // before the receipt is read through the link.
             std::ofstream(d / "real.json") << R"({"startedFrom":"/w"})";
             fs::create_symlink(d / "real.json", p);
         }, "from /w"},
        {"dangling", [](auto& p, auto& d) { fs::create_symlink(d / "gone", p); },
         "cannot inspect Rovoze gateway ownership receipt target: "},
        {"bom", content("\xEF\xBB\xBF{\"startedFrom\":\"/w\"}"), "Rovoze gateway ownership receipt is malformed"},
        {"empty", content(""), "Rovoze gateway ownership receipt is malformed"},
        {"trailing", content(R"({"startedFrom":"/w"} x)"), "Rovoze gateway ownership receipt is malformed"},
        {"array", content("[]"), "Rovoze gateway ownership receipt has no startedFrom"},
        {"no member", content("{}"), "Rovoze gateway ownership receipt has no startedFrom"},
        {"empty text", content(R"({"startedFrom":""})"), "Rovoze gateway ownership receipt has no startedFrom"},
        {"number", content(R"({"startedFrom":5})"), "Rovoze gateway ownership receipt has no startedFrom"},
        {"extra", content(R"({"pid":3,"startedFrom":"rel/home"})"), "from rel/home"},
    };
    for (const Case& c : cases) {
        // A new folder for each row: the rows reuse names such as up.json, and the "none" row
        // depends on nothing being there.
        fdn::test::TempDir tmp("lw-receipt");
        const fs::path receipt = tmp / "up.json";
        c.make(receipt, tmp.path());
        const std::string got = describe(read_gateway_ownership_receipt(receipt));
        // EXPECT rather than ASSERT lets the remaining rows run after a failure, and the row's
        // name tells which one it was.
        EXPECT_TRUE(got.starts_with(c.result)) << c.name << ": " << got;
    }
}

TEST(WorkerHome, Table) {
    struct Case {
        const char* name;
        std::function<fs::path(const fs::path& dir)> make;
        const char* state;  // "usable" or the state's name
    };
    const Case cases[] = {
        {"relative", [](auto&) { return fs::path("rel/home"); }, "not_absolute"},
        {"missing", [](auto& d) { return d / "none"; }, "missing"},
        {"file", [](auto& d) { std::ofstream(d / "f") << "x"; return d / "f"; }, "not_a_directory"},
        {"empty", [](auto& d) { fs::create_directories(d / "h"); return d / "h"; }, "empty_directory"},
        {"config folder", [](auto& d) { fs::create_directories(d / "h" / "config.json"); return d / "h"; }, "not_a_worker_home"},
        {"config", [](auto& d) { fs::create_directories(d / "h"); std::ofstream(d / "h" / "config.json") << "{}"; return d / "h"; }, "usable"},
        {"config link", [](auto& d) {
             fs::create_directories(d / "h");
             std::ofstream(d / "c") << "{}";
             fs::create_symlink(d / "c", d / "h" / "config.json");
             return d / "h";
         }, "usable"},
        {"dangling config", [](auto& d) {
             fs::create_directories(d / "h");
             // The link itself exists, so the folder is not empty, but its target does not, which
             // gives not_a_worker_home rather than empty_directory.
             fs::create_symlink(d / "gone", d / "h" / "config.json");
             return d / "h";
         }, "not_a_worker_home"},
        // Reading it is the caller's: a FIFO or a device there is the bounded reader's to refuse.
        {"config FIFO", [](auto& d) {
             // With no writer, a plain open of the FIFO for reading blocks, so a check that opened
             // the config would hang this row instead of failing it.
             fs::create_directories(d / "h");
             ::mkfifo((d / "h" / "config.json").c_str(), 0600);
             return d / "h";
         }, "usable"},
        {"config link to a device", [](auto& d) {
             fs::create_directories(d / "h");
             // Reading /dev/zero never reaches an end, so this row too depends on the check
             // leaving the content alone.
             fs::create_symlink("/dev/zero", d / "h" / "config.json");
             return d / "h";
         }, "usable"},
        {"home link", [](auto& d) {
             fs::create_directories(d / "real");
             std::ofstream(d / "real" / "config.json") << "{}";
             fs::create_directory_symlink(d / "real", d / "h");
             return d / "h";
         }, "usable"},
    };
    for (const Case& c : cases) {
        fdn::test::TempDir tmp("lw-home");
        const fs::path path = c.make(tmp.path());
        const WorkerHomeCheck check = usable_worker_home(path, "ROVOZE_WORKER_HOME");
        // The state is looked at only when the home is not usable. Both branches become
        // std::string, so the comparison with the row's text is by content.
        EXPECT_EQ(check.usable ? std::string("usable") : std::string(worker_home_state_name(check.state)), c.state) << c.name;
        // The path comes back as it was given: for "home link" that is the link h, not the folder
        // real behind it.
        EXPECT_EQ(check.path, path);
        EXPECT_EQ(check.source, "ROVOZE_WORKER_HOME");
    }
}

}  // namespace
}  // namespace lwcore
