#pragma once
// Host names as the URL Standard writes them: its "domain to ASCII" with UTS #46's mapping, done by
// ICU, which is opened by the first name that needs it.
#include <string>
#include <string_view>

#include "foundation/error.hpp"

namespace fdn {

// The ASCII form of a percent-decoded domain: lower-cased, and for a name with other letters or a
// "xn--" label, mapped and punycoded ("ｌｏｃａｌｈｏｓｔ" is "localhost", "éxample.com" is
// "xn--xample-9ua.com"). Fails with "not a valid international domain name", or "cannot load ICU:
// <reason>".
Result<std::string> domain_to_ascii(std::string_view domain);

}  // namespace fdn
