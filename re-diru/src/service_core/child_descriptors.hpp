#pragma once
// The file descriptors that the programs re-diru starts make it hold, bounded in sum. A run holds
// three while its runner lives (the runner's pidfd, the supervisor's copy of it, its job's
// cgroup.procs), a registry service one until it ends (the pidfd by which its end is collected), and
// every start some more while it launches (the launcher's event loop, /dev/null, the output files).
// They come out of a share of the open-file limit of their own, set at start, so that however many
// runs and services are started, the descriptors kept for the service's own files (state writes,
// logs, health replies) stay free; a start beyond the share is refused with 503 and its cause.
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>

#include "foundation/error.hpp"

namespace rediru {

// Held by a run while its runner lives.
inline constexpr std::size_t kRunDescriptors = 3;
// Held by a started registry service until it ends.
inline constexpr std::size_t kServiceDescriptors = 1;
// Held by a start while it launches, on top of what the started program then holds.
inline constexpr std::size_t kLaunchDescriptors = 8;

class ChildDescriptors : public std::enable_shared_from_this<ChildDescriptors> {
public:
    // Places of one start; they go back when it ends (or when let go of in part).
    class Hold {
    public:
        Hold() = default;
        Hold(Hold&& other) noexcept;
        Hold& operator=(Hold&& other) noexcept;
        ~Hold();
        // Gives back all but `kept` of the places held.
        void keep_only(std::size_t kept);

    private:
        friend class ChildDescriptors;
        Hold(std::shared_ptr<ChildDescriptors> owner, std::size_t count) : owner_(std::move(owner)), count_(count) {}
        std::shared_ptr<ChildDescriptors> owner_;
        std::size_t count_ = 0;
    };

    // `bound` descriptors in sum (under a limit too small to hold one start's worth, nothing starts).
    static std::shared_ptr<ChildDescriptors> make(std::size_t bound);

    // `count` places, or 503 "the runs and services started hold the file descriptors set aside for
    // them (room for <n> runs or <m> registry services at once); try again later" when they are not
    // free.
    fdn::Result<Hold> take(std::size_t count);
    std::size_t bound() const { return bound_; }
    std::size_t held() const;
    // "room for <n> runs or <m> registry services at once": what the share holds.
    std::string room_text() const;

private:
    explicit ChildDescriptors(std::size_t bound) : bound_(bound) {}
    void give(std::size_t count);

    const std::size_t bound_;
    mutable std::mutex mutex_;
    std::size_t held_ = 0;
};

}  // namespace rediru
