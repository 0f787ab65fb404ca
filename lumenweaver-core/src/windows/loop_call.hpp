#pragma once
// Window work asked for from a worker thread: the desktop's window members run on its loop thread
// only, so a worker posts the work there and waits for its answer.
#include <chrono>
#include <functional>
#include <future>
#include <memory>

#include "foundation/error.hpp"
#include "platform/event_loop.hpp"

namespace lwcore {

// Runs `work` on the loop thread and returns its result (a worker thread; never the loop thread,
// which would wait for itself). A loop that has ended runs nothing: after `bound` the answer is
// "the desktop did not answer".
template <class T>
fdn::Result<T> call_on_loop(EventLoop& loop, std::function<fdn::Result<T>()> work,
                            std::chrono::seconds bound = std::chrono::seconds(120)) {
    auto answer = std::make_shared<std::promise<fdn::Result<T>>>();
    auto future = answer->get_future();
    loop.post([answer, work = std::move(work)] { answer->set_value(work()); });
    if (future.wait_for(bound) != std::future_status::ready) return fdn::fail("the desktop did not answer");
    return future.get();
}

}  // namespace lwcore
