#pragma once
// The word and slug rules behind the project buckets, the app tiers and project urns. Letter,
// digit and case properties and the lower-case mapping are Unicode's, as ICU gives them. ICU is
// loaded by the first rule applied; when it cannot be, every rule fails with "cannot load ICU: "
// and the loader's text.
#include <string>
#include <string_view>
#include <vector>

#include "foundation/error.hpp"

namespace rediru {

// The lower-case words of a name: runs of letters and digits, split where lower case meets upper
// case ("myXml" -> my, xml), before the last capital of a capital run followed by a lower-case
// letter ("XMLParser" -> xml, parser) and between letters and digits ("Go2" -> go, 2); every other
// character ends a word and is dropped. Letters without case (CJK ideographs) never split.
fdn::Result<std::vector<std::string>> split_name_words(std::string_view name);

// The urn slug of a folder name: the name lower-cased, every character that is not an ASCII letter
// or digit replaced by one "-", and "-" taken off both ends ("My Project!" -> "my-project").
fdn::Result<std::string> project_slug(std::string_view name);

}  // namespace rediru
