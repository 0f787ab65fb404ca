#pragma once
// A pack service stand-in: a Node.js script that the shell starts like any pack service. What it does
// comes from its arguments (written into a manifest's `args`):
//   --port=P           listen on 127.0.0.1:P (after --late-ms=N milliseconds) and answer every request
//                      with --status=N (200) and --body=TEXT ({"ok":true}) or the content of
//                      --body-file=FILE
//   --healthy-replies=N  answer only the first N requests so, then 503
//   --never=1          never listen
//   --exit=N           end at once with code N
//   --say=TEXT         write TEXT and a line feed to standard output first
//   --dump=FILE        write {pid, argv, cwd, env} as JSON to FILE
//   --signals=FILE     append the name of each SIGTERM/SIGINT received to FILE (and end, unless
//   --ignore-term=1    is given too: then SIGTERM is ignored)
//   --grandchild=FILE  start a child that runs until killed and write its pid to FILE
//   --detached=FILE    the same, the child in a session of its own (it writes its pid itself)
//   --daemon=FILE      the same, the child forked twice and in a session of its own
// Node binds its listener with SO_REUSEADDR, so the port may be one a test holds as an
// fdn::test::ReservedPort (support/loopback.hpp) for as long as the service may bind it.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace lwcore::test {

std::string_view fake_service_script();

// Writes the script to `path` (folders created).
void write_fake_service(const std::filesystem::path& path);

// Whether something accepts connections on 127.0.0.1:<port>, waiting up to 20 s.
bool wait_for_listener(unsigned short port);

// Whether the process has ended (no such process, or only its zombie is left, every thread of it
// ended), waiting up to 20 s.
bool process_gone(int pid);

// The content of a file once it has some, waiting up to 20 s; nothing when it never appears.
std::optional<std::string> wait_for_file(const std::filesystem::path& path);

}  // namespace lwcore::test
