#pragma once
// Where the program users start lies, and where it runs from. Usually one folder: the resource folder
// holds the program itself. Where the file system cannot exchange two folders in one step, an update
// keeps the resource folder in place and puts each release in a folder of its own inside it,
// "<folder>/.release-<n>"; the program's name in the resource folder is then a link,
// ".release-<n>/<program>", which the update replaces in one rename, so the name always starts a whole
// release. A running program finds its files beside its own resolved path, in its release folder.
#include <filesystem>
#include <string_view>

namespace lwcore {

inline constexpr std::string_view kReleaseFolderPrefix = ".release-";

// The folder that holds the program users start, for a program named `program` that runs from
// `run_dir` (its resolved folder): `run_dir`'s parent when `run_dir` is the release folder that the
// parent's `program` link leads into, else `run_dir` itself.
std::filesystem::path installed_folder(const std::filesystem::path& run_dir, std::string_view program);

// The path by which the running program (its resolved path `running`) is started: the link that
// leads to it when it runs from a release folder, else `running` itself. What lasts across updates,
// for entries that other programs start it by.
std::filesystem::path installed_program(const std::filesystem::path& running);

}  // namespace lwcore
