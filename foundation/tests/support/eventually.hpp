#pragma once
// Waiting for what another thread or process makes true: asked every few milliseconds until it holds
// or the bound has passed. The default bound is generous, so a busy machine still passes; a test that
// waits for something that must not happen asks for a short bound of its own.
#include <chrono>
#include <functional>

namespace fdn::test {

// Whether `condition` holds within `bound`.
bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds bound = std::chrono::seconds(30));

}  // namespace fdn::test
