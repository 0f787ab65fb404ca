#pragma once
// The most the service reads of each file that another program can write or replace. The files are
// read with fdn::read_regular_file: a FIFO, device or socket in their place is unreadable at once,
// and a file longer than its bound is unreadable without being read, each through the reader's own
// failure road. The bounds sit far above anything the writers produce, so only a file that is no
// longer what it claims to be meets them.
#include <cstddef>

namespace rediru {

inline constexpr std::size_t kKiB = 1024;
inline constexpr std::size_t kMiB = 1024 * kKiB;

// A run's record (run.json) and its event log (events.jsonl), written by the runner as well.
inline constexpr std::size_t kRunRecordBound = 1 * kMiB;
inline constexpr std::size_t kRunEventsBound = 64 * kMiB;
// A project's Config/ProjectConfig: one id.
inline constexpr std::size_t kProjectConfigBound = 64 * kKiB;
// A distribution registration, an archived app's entry file, the service registry.
inline constexpr std::size_t kRegistrationBound = 4 * kMiB;
inline constexpr std::size_t kEntryFileBound = 4 * kMiB;
inline constexpr std::size_t kServiceRegistryBound = 4 * kMiB;
// The catalog and the runtime's component index.
inline constexpr std::size_t kCatalogBound = 64 * kMiB;
inline constexpr std::size_t kComponentIndexBound = 16 * kMiB;
// State files under the state root and the capability verification key.
inline constexpr std::size_t kMountStateBound = 64 * kMiB;
inline constexpr std::size_t kAuthorityStateBound = 64 * kMiB;
inline constexpr std::size_t kVerificationKeyBound = 1 * kMiB;
// The host profile and the served page.
inline constexpr std::size_t kHostProfileBound = 1 * kMiB;
inline constexpr std::size_t kUiPageBound = 16 * kMiB;

}  // namespace rediru
