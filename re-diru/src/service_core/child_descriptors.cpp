#include "service_core/child_descriptors.hpp"

#include <algorithm>
#include <utility>

namespace rediru {

ChildDescriptors::Hold::Hold(Hold&& other) noexcept
    : owner_(std::move(other.owner_)), count_(std::exchange(other.count_, 0)) {}

ChildDescriptors::Hold& ChildDescriptors::Hold::operator=(Hold&& other) noexcept {
    if (this != &other) {
        Hold old(std::move(*this));
        owner_ = std::move(other.owner_);
        count_ = std::exchange(other.count_, 0);
    }
    return *this;
}

ChildDescriptors::Hold::~Hold() {
    if (owner_ && count_ > 0) owner_->give(count_);
}

void ChildDescriptors::Hold::keep_only(std::size_t kept) {
    if (!owner_ || count_ <= kept) return;
    owner_->give(count_ - kept);
    count_ = kept;
}

std::shared_ptr<ChildDescriptors> ChildDescriptors::make(std::size_t bound) {
    return std::shared_ptr<ChildDescriptors>(new ChildDescriptors(bound));
}

fdn::Result<ChildDescriptors::Hold> ChildDescriptors::take(std::size_t count) {
    {
        std::lock_guard lock(mutex_);
        if (count > bound_ - held_)
            return fdn::fail("the runs and services started hold the file descriptors set aside for them (" +
                                 room_text() + "); try again later",
                             503);
        held_ += count;
    }
    return Hold(shared_from_this(), count);
}

// The share in the terms of those who start things: how many runs, or registry services, it holds
// at once (each keeps a launch's worth free for the next start to be refused or admitted by).
std::string ChildDescriptors::room_text() const {
    const std::size_t usable = bound_ > kLaunchDescriptors ? bound_ - kLaunchDescriptors : 0;
    return "room for " + std::to_string(usable / kRunDescriptors) + " runs or " +
           std::to_string(usable / kServiceDescriptors) + " registry services at once";
}

std::size_t ChildDescriptors::held() const {
    std::lock_guard lock(mutex_);
    return held_;
}

void ChildDescriptors::give(std::size_t count) {
    std::lock_guard lock(mutex_);
    held_ -= std::min(held_, count);
}

}  // namespace rediru
