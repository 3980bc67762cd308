#pragma once
// Work over many items spread over threads, with the results handed back in
// the items' order on the calling thread. The caller sees exactly what a
// plain loop would give it (the same results in the same order, its events
// emitted from its own thread when each item's turn comes), only sooner.
// Workers run at most a few items ahead of the one being handed back, so
// memory stays that of a few items however many there are.
//
//   run_ordered<T>(count, workers, work, deliver):
//     work(i) -> T       runs on a worker thread; must not touch the caller's
//                        state (take inputs by value or read-only)
//     deliver(i, T&&) -> bool   runs on the calling thread for i = 0, 1, ...;
//                        false stops: nothing more is started, what runs
//                        finishes and its results are dropped
// With one worker (or one item) everything runs on the calling thread.
//
//   run_on_workers(workers, body): body(w) for w = 0 .. workers-1, w = 0 on
//     the calling thread, the others on threads of their own; returns when
//     all have returned (the first exception is rethrown). For work that
//     shares out its own items (a stack of folders, an atomic counter).
//   for_each_index(count, workers, work): work(i) once for every i < count,
//     in no particular order; the items are handed out by an atomic counter.

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace quillet {

// The cores this process may run on (a pinned process gets its pinning).
unsigned usable_cores();

// One worker per usable core, never more than the items, at least one.
// `limit` (when not 0) caps it further; tests use it to compare runs.
inline unsigned worker_count(std::size_t items, unsigned limit = 0) {
    unsigned cores = usable_cores();
    if (limit != 0) cores = std::min(cores, limit);
    return static_cast<unsigned>(std::max<std::size_t>(1, std::min<std::size_t>(cores, items)));
}

template <class T, class Work, class Deliver>
void run_ordered(std::size_t count, unsigned workers, Work work, Deliver deliver) {
    if (workers <= 1 || count <= 1) {
        for (std::size_t i = 0; i < count; ++i)
            if (!deliver(i, work(i))) return;
        return;
    }
    workers = static_cast<unsigned>(std::min<std::size_t>(workers, count));
    // Results waiting to be handed back live in a ring of `window` slots:
    // item i may start only once item i - window has been handed back.
    const std::size_t window = 2 * static_cast<std::size_t>(workers);
    struct Slot {
        std::optional<T> value;
        std::exception_ptr error;
        bool ready = false;
    };
    std::vector<Slot> ring(window);
    std::mutex m;
    std::condition_variable changed;
    std::size_t next_start = 0;    // the next item a worker takes
    std::size_t next_deliver = 0;  // the next item handed back
    bool stop = false;

    auto worker = [&] {
        std::unique_lock lock(m);
        while (true) {
            changed.wait(lock, [&] { return stop || next_start >= count || next_start < next_deliver + window; });
            if (stop || next_start >= count) return;
            const std::size_t i = next_start++;
            lock.unlock();
            std::optional<T> value;
            std::exception_ptr error;
            try {
                value.emplace(work(i));
            } catch (...) {
                error = std::current_exception();
            }
            lock.lock();
            Slot& s = ring[i % window];
            if (value) s.value.emplace(std::move(*value));  // results need only be movable
            s.error = error;
            s.ready = true;
            changed.notify_all();
        }
    };

    std::vector<std::thread> threads;
    threads.reserve(workers);
    for (unsigned w = 0; w < workers; ++w) threads.emplace_back(worker);

    std::exception_ptr failure;
    {
        std::unique_lock lock(m);
        while (next_deliver < count) {
            Slot& s = ring[next_deliver % window];
            changed.wait(lock, [&] { return s.ready; });
            std::optional<T> value;
            if (s.value) value.emplace(std::move(*s.value));
            std::exception_ptr error = s.error;
            s.value.reset();
            s.error = nullptr;
            s.ready = false;
            const std::size_t i = next_deliver++;
            changed.notify_all();
            lock.unlock();
            bool go_on = false;
            if (error) {
                failure = error;
            } else {
                try {
                    go_on = deliver(i, std::move(*value));
                } catch (...) {
                    failure = std::current_exception();
                }
            }
            lock.lock();
            if (!go_on) {
                stop = true;
                changed.notify_all();
                break;
            }
        }
    }
    for (std::thread& t : threads) t.join();
    if (failure) std::rethrow_exception(failure);
}

template <class Body>
void run_on_workers(unsigned workers, Body body) {
    if (workers <= 1) {
        body(0u);
        return;
    }
    std::vector<std::exception_ptr> errors(workers);
    auto guarded = [&](unsigned w) {
        try {
            body(w);
        } catch (...) {
            errors[w] = std::current_exception();
        }
    };
    std::vector<std::thread> threads;
    threads.reserve(workers - 1);
    for (unsigned w = 1; w < workers; ++w) threads.emplace_back(guarded, w);
    guarded(0u);
    for (std::thread& t : threads) t.join();
    for (auto& e : errors)
        if (e) std::rethrow_exception(e);
}

template <class Work>
void for_each_index(std::size_t count, unsigned workers, Work work) {
    workers = static_cast<unsigned>(std::max<std::size_t>(1, std::min<std::size_t>(workers, count)));
    std::atomic<std::size_t> next{0};
    run_on_workers(workers, [&](unsigned) {
        for (std::size_t i; (i = next.fetch_add(1, std::memory_order_relaxed)) < count;) work(i);
    });
}

}  // namespace quillet
