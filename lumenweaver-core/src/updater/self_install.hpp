#pragma once
// How a verified release replaces the shell on this platform: the package (a zstd tar of the resource
// folder) is unpacked beside the resource folder, checked complete and swapped in by rename, and the
// new program then takes this process's place. A half-done swap or an earlier run's downloads are
// settled at the next start.
#include <filesystem>
#include <string>
#include <vector>

#include "foundation/error.hpp"

namespace lwcore {

// Where an install works, beside the resource folder `<parent>/<name>`: the new tree is unpacked into
// `<parent>/.<name>.update`, and the running tree waits in `<parent>/.<name>.previous` while the two
// swap places when the file system cannot exchange them in one step.
std::filesystem::path update_unpack_folder(const std::filesystem::path& resource_dir);
std::filesystem::path update_aside_folder(const std::filesystem::path& resource_dir);

// Unpacks `package` beside `resource_dir`, checks that the tree holds `program` (an executable file)
// and runtime-manifest.json, and puts it in the resource folder's place. The package's content is the
// resource folder's, at the top of the archive or in one top folder of the resource folder's name.
// Until the swap the running tree is untouched; a swap that fails half-way puts it back. Fails with a
// text that says why, "… is not writable for this user" when the folders cannot be changed.
fdn::Result<void> install_release_package(const std::filesystem::path& package, const std::filesystem::path& resource_dir,
                                          const std::string& program);

// At start: every file in `download_dir` is an earlier run's (a download cut short, a package
// installed or dropped) and is removed; beside `resource_dir` an unpack that never got swapped is
// removed, a tree set aside is put back when the resource folder is missing and removed when it is in
// place. Failures are left for the next start.
void settle_update_leftovers(const std::filesystem::path& download_dir, const std::filesystem::path& resource_dir);

// Starts `program` in this process's place with `command_line` (its first member is the program as it
// was named at the start; empty: the program's path). Every descriptor but the standard streams is
// closed on the way and no signal stays blocked, so the new shell finds the session broker's port and
// the instance lock free. Returns only when the start failed.
fdn::Error restart_in_place(const std::filesystem::path& program, const std::vector<std::string>& command_line);

}  // namespace lwcore
