#pragma once
// Waits for a condition another thread makes true, polling; false once the bound has passed. The
// bound is generous: the tests run on busy machines.
#include <chrono>
#include <thread>

template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds bound = std::chrono::seconds(10)) {
    auto deadline = std::chrono::steady_clock::now() + bound;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}
