#pragma once
// How a verified release replaces the shell on this platform: the package (a zstd tar of the resource
// folder) is unpacked beside the resource folder, checked complete and swapped in by rename, and the
// new program then takes this process's place. A swap stopped at any step leaves a program that
// starts; it and an earlier run's downloads are settled at the next start.
#include <filesystem>
#include <string>
#include <vector>

#include "foundation/error.hpp"

namespace lwcore {

// Where an install works, beside the resource folder `<parent>/<name>`: the new tree is unpacked into
// `<parent>/.<name>.update`. An earlier shell set the running tree aside in `<parent>/.<name>.previous`
// while the two swapped places; a start still settles what that left.
std::filesystem::path update_unpack_folder(const std::filesystem::path& resource_dir);
std::filesystem::path update_aside_folder(const std::filesystem::path& resource_dir);

struct InstallOptions {
    // False: the install acts as on a file system that cannot exchange two folders in one step.
    bool rename_exchange = true;
};

// Unpacks `package` beside `resource_dir` (the folder that holds the program users start, see
// records/install_layout.hpp), checks that the tree holds `program` (an executable file) and
// runtime-manifest.json, and puts it in place: the two folders exchanged in one step where the file
// system can, else the tree moved into the resource folder as its next release folder and the
// program's name replaced by a link into it in one rename. At every moment the program's name starts
// a whole release, the old one or the new one. The package's content is the resource folder's, at the
// top of the archive or in one top folder of the resource folder's name. Fails with a text that says
// why, "… is not writable for this user" when the folders cannot be changed.
fdn::Result<void> install_release_package(const std::filesystem::path& package, const std::filesystem::path& resource_dir,
                                          const std::string& program, const InstallOptions& options = {});

// At start: every file in `download_dir` is an earlier run's (a download cut short, a package
// installed or dropped) and is removed. Beside `resource_dir` an unpack that never got swapped is
// removed, a tree set aside is put back when the resource folder is missing and removed when it is in
// place. Inside it, what the program's name does not lead to is an earlier release or an install cut
// short, and is removed: with the name a link, everything else; else the release folders and a link
// never put in place. Failures are left for the next start.
void settle_update_leftovers(const std::filesystem::path& download_dir, const std::filesystem::path& resource_dir,
                             const std::string& program);

// Starts `program` in this process's place with `command_line` (its first member is the program as it
// was named at the start; empty: the program's path) and `environment` ("NAME=value" entries: the
// shell's own as handed down). Every descriptor but the standard streams is closed on the way and no
// signal stays blocked, so the new shell finds the session broker's port and the instance lock free.
// Returns only when the start failed.
fdn::Error restart_in_place(const std::filesystem::path& program, const std::vector<std::string>& command_line,
                            std::vector<std::string> environment);

}  // namespace lwcore
