#include "catalog/catalog_stop.hpp"

#include <algorithm>
#include <mutex>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "foundation/crash_point.hpp"

namespace rediru {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using fdn::json::Value;

struct CatalogStop::Waiter {
    explicit Waiter(const asio::any_io_executor& ex) : wake(ex, 1) {}
    asio::experimental::concurrent_channel<void(boost::system::error_code)> wake;
};

void CatalogStop::begin(Clock::time_point cut) {
    std::lock_guard lk(mu_);
    if (begun_) return;
    refuse_at_ = (cut - kStopAnswerMargin).time_since_epoch().count();
    begun_ = true;
    // Each wake completes through its waiter's own executor; a waiter leaves the list (under mu_)
    // before its channel goes.
    for (Waiter* w : waiters_) (void)w->wake.try_send(boost::system::error_code{});
}

bool CatalogStop::too_late(Clock::duration held) const {
    if (!begun_) return false;
    return Clock::now() + held >= Clock::time_point(Clock::duration(refuse_at_.load()));
}

fdn::http::Task<void> CatalogStop::wait() {
    Waiter waiter(co_await asio::this_coro::executor);
    {
        std::lock_guard lk(mu_);
        if (!begun_) waiters_.push_back(&waiter);
    }
    struct Leave {
        CatalogStop& stop;
        Waiter& waiter;
        ~Leave() {
            std::lock_guard lk(stop.mu_);
            std::erase(stop.waiters_, &waiter);
        }
    } leave{*this, waiter};
    if (!begun_) {
        auto [woken] = co_await waiter.wake.async_receive(asio::as_tuple(asio::use_awaitable));
        if (woken) co_return;  // cancelled
    }
    // A cancelled wait ends here as well: the timer's wait ends early.
    asio::steady_timer refusal(waiter.wake.get_executor(), Clock::time_point(Clock::duration(refuse_at_.load())));
    (void)co_await refusal.async_wait(asio::as_tuple(asio::use_awaitable));
}

void CatalogStop::note_held(Clock::duration held) {
    std::lock_guard lk(mu_);
    held_[next_held_] = held;
    next_held_ = (next_held_ + 1) % kHeldKept;
}

CatalogStop::Clock::duration CatalogStop::longest_held() const {
    std::lock_guard lk(mu_);
    return *std::max_element(std::begin(held_), std::end(held_));
}

fdn::Result<> write_changed_catalog(CatalogContext& ctx, const fs::path& catalog_file, const LoadedCatalog& loaded,
                                    const Value& catalog) {
    if (ctx.after_catalog_read) ctx.after_catalog_read();
    // A change slower than the stop's estimate is refused rather than hold the stop up. Past this
    // check it is made however long the disk takes, and answered: its request holds its connection
    // until then (routes.cpp), and the stop waits.
    if (ctx.stop.too_late()) return fdn::fail(fdn::http::runtime_stopping_error());
    fdn::crash_point("catalog.change.writing");
    return write_catalog(catalog_file, loaded, catalog);
}

}  // namespace rediru
