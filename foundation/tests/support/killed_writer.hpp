#pragma once
// The killed-writer harness of the crash-safety tests: a child process repeats one write over and
// over, and is killed with SIGKILL after a random pause, so the kill lands in any step of the write.
// The test then reads what the write left.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <random>

namespace fdn::test {

// Forks a child that calls `write` until it is killed (a `write` returning false ends the child
// with status 3), waits a pause drawn from [0, latest] with `random`, kills it and reaps it. Fails
// when the fork fails or when the child ended by itself rather than by the kill.
::testing::AssertionResult kill_mid_write(const std::function<bool()>& write, std::chrono::microseconds latest,
                                          std::mt19937& random);

}  // namespace fdn::test
