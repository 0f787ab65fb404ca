#pragma once
// Which desktop command may be called from which window and page origin. The table is fixed when
// the program is built; the caller's window label and page URL always come from the native side.
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/error.hpp"

namespace lwcore {

struct CommandPermission {
    std::string identifier;
    std::vector<std::string> allow;
    std::vector<std::string> deny;
    std::vector<std::string> scope_allow;
    std::vector<std::string> scope_deny;
};

struct PermissionSet {
    std::string identifier;
    std::vector<std::string> permissions;
};

struct PermissionManifest {
    std::optional<PermissionSet> default_set;
    std::map<std::string, CommandPermission> permissions;
};

enum class OriginKind { Local, Remote };

struct CommandGrant {
    OriginKind origin = OriginKind::Local;
    std::string url_pattern;  // remote grants only
    std::vector<std::string> windows;
    std::vector<std::string> webviews;
};

struct PermissionTable {
    std::map<std::string, PermissionManifest> manifests;
    std::map<std::string, std::vector<CommandGrant>, std::less<>> grants;
};

// The members of the shell's own `core-bridge` permission, in stored order.
const std::vector<std::string>& core_bridge_commands();

// The one table of this program.
const PermissionTable& permission_table();

struct CallSite {
    std::string_view window_label;
    std::string_view webview_label;
    std::string_view page_url;  // the committed top-level URI of the calling webview
};

// Success when a grant matches; else the refusal "Command {} not allowed by ACL".
fdn::Result<void> check_command(const PermissionTable& table, std::string_view command, const CallSite& site);

// "Command {} not found": a granted command that no handler knows.
std::string command_not_found_text(std::string_view command);

// Glob over labels: "*" any run, "?" one character.
bool label_matches(std::string_view pattern, std::string_view label);
// "http://127.0.0.1:*" style patterns: exact scheme and host, any port, path, query and fragment.
bool url_matches_pattern(std::string_view pattern, std::string_view url);

}  // namespace lwcore
