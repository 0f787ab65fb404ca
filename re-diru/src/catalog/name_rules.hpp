#pragma once
// The word and slug rules behind the project buckets, the app tiers and project urns. Letter,
// digit and case properties and the lower-case mapping are Unicode's, as ICU gives them.
#include <string>
#include <string_view>
#include <vector>

namespace rediru {

// The lower-case words of a name: runs of letters and digits, split where lower case meets upper
// case ("myXml" -> my, xml), before the last capital of a capital run followed by a lower-case
// letter ("XMLParser" -> xml, parser) and between letters and digits ("Go2" -> go, 2); every other
// character ends a word and is dropped. Letters without case (CJK ideographs) never split.
std::vector<std::string> split_name_words(std::string_view name);

// The urn slug of a folder name: the name lower-cased, every character that is not an ASCII letter
// or digit replaced by one "-", and "-" taken off both ends ("My Project!" -> "my-project").
std::string project_slug(std::string_view name);

}  // namespace rediru
