// The word, slug and app id rules, with Unicode letters, digits, cases and lower-case mappings.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "catalog/catalog_file.hpp"
#include "catalog/name_rules.hpp"

namespace {

using Words = std::vector<std::string>;

TEST(NameRules, SplitNameWords) {
    struct Case {
        const char* name;
        Words words;
    } cases[] = {
        {"MyXMLParser2Go", {"my", "xml", "parser", "2", "go"}},
        {"smoke_test", {"smoke", "test"}},
        {"SmokeTest", {"smoke", "test"}},
        {"smoketest", {"smoketest"}},
        {"ABC", {"abc"}},
        {"ABc", {"a", "bc"}},
        {"Demo-2026", {"demo", "2026"}},
        {"latest build", {"latest", "build"}},
        {"run12345678", {"run", "12345678"}},
        {"", {}},
        {"--__  !", {}},
        // A letter without case never starts a word before a capital.
        {"\xe9\xa1\xb9\xe7\x9b\xae" "Demo", {"\xe9\xa1\xb9\xe7\x9b\xae" "demo"}},
        // Unicode cases: "ÉtéÉté" splits at the lower-to-upper change, É lowered.
        {"\xc3\x89t\xc3\xa9\xc3\x89t\xc3\xa9", {"\xc3\xa9t\xc3\xa9", "\xc3\xa9t\xc3\xa9"}},
        // The same rules where ASCII letters meet others: "aÉté" splits before É, "ÉAb" before A
        // (the capital run ends) and "éAé" before A.
        {"a\xc3\x89t\xc3\xa9", {"a", "\xc3\xa9t\xc3\xa9"}},
        {"\xc3\x89" "Ab", {"\xc3\xa9", "ab"}},
        {"\xc3\xa9" "A" "\xc3\xa9", {"\xc3\xa9", "a\xc3\xa9"}},
        // Full lower-case mapping: İ (U+0130) becomes i and a combining dot (U+0307).
        {"\xc4\xb0stanbul", {"i\xcc\x87stanbul"}},
        // Numbers of every kind: Arabic-Indic digits (Nd), superscript two (No) end a letter run.
        {"v\xd9\xa3x\xc2\xb2", {"v", "\xd9\xa3", "x", "\xc2\xb2"}},
        // Greek: capital sigma lowers to σ on its own.
        {"\xce\xa3\xce\x9f\xce\xa3", {"\xcf\x83\xce\xbf\xcf\x83"}},
    };
    for (const auto& c : cases) EXPECT_EQ(rediru::split_name_words(c.name), c.words) << c.name;
}

TEST(NameRules, ProjectSlug) {
    struct Case {
        const char* name;
        const char* slug;
    } cases[] = {
        {"My Project!", "my-project"},
        {"--A--", "a"},
        {"\xe9\xa1\xb9\xe7\x9b\xae", ""},
        {"a__b", "a--b"},
        {"Caf\xc3\xa9 Bar", "caf--bar"},
        // The Kelvin sign lowers to an ASCII k; İ to i and a combining dot, which becomes "-".
        {"\xe2\x84\xaa" "elvin", "kelvin"},
        {"\xc4\xb0stanbul", "i-stanbul"},
    };
    for (const auto& c : cases) EXPECT_EQ(rediru::project_slug(c.name), c.slug) << c.name;
}

TEST(NameRules, AppIds) {
    for (const char* ok : {"a", "a-b", "a--b", "9", "my-agent-app"}) EXPECT_TRUE(rediru::is_valid_app_id(ok)) << ok;
    for (const char* bad : {"", "-a", "a-", "A", "a_b", "a.b", "a b", "Bad", "caf\xc3\xa9", "../x"})
        EXPECT_FALSE(rediru::is_valid_app_id(bad)) << bad;
}

}  // namespace
