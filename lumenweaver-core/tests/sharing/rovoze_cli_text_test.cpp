// The texts around the worker's command-line program: its output as a page sees it, the `up` failure,
// and where the shell finds its own executable.
#include <gtest/gtest.h>

#include "sharing/rovoze_cli.hpp"
#include "support/shell_sandbox.hpp"

namespace lwcore::test {
namespace {

// Builds long inputs and expected texts from one piece. The piece may be several bytes, so the
// count is of pieces, not bytes.
std::string repeat(std::string_view piece, int times) {
    std::string s;
    for (int i = 0; i < times; ++i) s += piece;
    return s;
}

TEST(RedactInstallCode, DecodesRedactsThenCuts) {
    const std::string euro = "\xe2\x82\xac", replacement = "\xef\xbf\xbd";
    struct Case {
        const char* name;
        std::string bytes;
        std::optional<std::string> secret;
        std::string text;
    };
    // The limit is 1600 characters: four for "abc " leave room for 1596 of the 1996 x's. 1700 euro
    // signs are 5100 bytes and come back as 1600 signs, 4800 bytes. The byte e4 opens a three-byte
    // sequence that is never completed here, so each one becomes its own replacement character. An
    // empty secret must leave the text as it is.
    const Case cases[] = {
        {"no secret", "abc " + repeat("x", 1996), std::nullopt, "abc " + repeat("x", 1596)},
        {"empty secret", "abc", "", "abc"},
        {"every occurrence", "k=SEC;SECSEC", "SEC", "k=[REDACTED];[REDACTED][REDACTED]"},
        {"characters, not bytes", repeat(euro, 1700), std::nullopt, repeat(euro, 1600)},
        {"each invalid byte one character", repeat("\xe4", 1700), std::nullopt, repeat(replacement, 1600)},
        {"secret after decoding", "\xff" "SEC", "SEC", replacement + "[REDACTED]"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(redact_install_code(c.bytes, c.secret), c.text);
    }
}

TEST(FormatUpFailure, PutsTheErrorBehindTheFixedText) {
    EXPECT_EQ(format_up_failure(fdn::Error("No such file or directory")),
              "failed to run rovoze up: No such file or directory");
    // An empty error keeps the prefix with its colon and trailing space.
    EXPECT_EQ(format_up_failure(fdn::Error("")), "failed to run rovoze up: ");
}

TEST(FindShellExecutable, TheRunningShellThenTheInstalledPlaces) {
    ShellSandbox box;
    const fs::path local = box.xdg_data();
    const fs::path prefix = box.root() / "prefix";
    const auto env = platform::Environment::of({{"HOME", box.home().string()}, {"XDG_DATA_HOME", local.string()}});
    // Returns the path it wrote, so a file can be created and named in one statement.
    auto place = [](const fs::path& p) {
        write_file(p, "#!/bin/sh\n");
        return p;
    };
    const fs::path running_upper = place(box.root() / "run" / "LUMENWEAVER-CORE");
    const fs::path running_product = place(box.root() / "run" / "lumenweaver");
    const fs::path copy = place(box.root() / "run" / "lumenweaver-core-copy");

    // The running file wins when its name fits, whatever the letter case. None of the installed
    // places exists yet, so the refused copy gives nothing.
    EXPECT_EQ(find_shell_executable(running_upper, env, prefix), running_upper);
    EXPECT_EQ(find_shell_executable(running_product, env, prefix), running_product);
    EXPECT_EQ(find_shell_executable(copy, env, prefix), std::nullopt);
    EXPECT_EQ(find_shell_executable(box.root() / "run" / "lumenweaver-core", env, prefix), std::nullopt);  // not there

    // Each file placed in turn comes before those placed earlier.
    const fs::path order[] = {
        prefix / "Lumenweaver" / "Lumenweaver",
        prefix / "Lumenweaver" / "lumenweaver-core",
        local / "Programs" / "Lumenweaver" / "Lumenweaver",
        local / "Programs" / "Lumenweaver" / "lumenweaver-core",
        local / "Lumenweaver" / "Lumenweaver",
        local / "Lumenweaver" / "lumenweaver-core",
    };
    // The files stay in place, so each round pits the new one against all before it; the list runs
    // from the weakest place to the strongest. The copy's name is refused, which forces the search
    // on to these places.
    for (const auto& p : order) {
        SCOPED_TRACE(p.string());
        place(p);
        EXPECT_EQ(find_shell_executable(copy, env, prefix), p);
    }
    // A folder of that name is no executable.
    fs::remove(order[5]);
    // The strongest place is now a directory, so the search must pass over it to the next
    // strongest, order[4]. The file had to go first, since a directory cannot be created over it.
    fs::create_directories(order[5]);
    EXPECT_EQ(find_shell_executable(copy, env, prefix), order[4]);
}

}  // namespace
}  // namespace lwcore::test
