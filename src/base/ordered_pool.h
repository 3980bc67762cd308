#pragma once
// Work over many items spread over threads, with the results handed back in
// the items' order on the calling thread. The caller sees exactly what a
// plain loop would give it (the same results in the same order, its events
// emitted from its own thread when each item's turn comes), only sooner.
// Workers run at most a few batches ahead of the one being handed back, so
// memory stays that of a few batches however many items there are.
//
//   run_ordered<T>(count, workers, work, deliver, batch = 1):
//     work(i) -> T       runs on a worker thread; must not touch the caller's
//                        state (take inputs by value or read-only)
//     deliver(i, T&&) -> bool   runs on the calling thread for i = 0, 1, ...;
//                        false stops: nothing more is started, what runs
//                        finishes and its results are dropped
//     batch              items a worker takes at a time (consecutive ones):
//                        for tiny items (a file's header), so that taking
//                        and handing back, one lock each, is paid per batch
// With one worker (or one batch) everything runs on the calling thread.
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
void run_ordered(std::size_t count, unsigned workers, Work work, Deliver deliver, std::size_t batch = 1) {
    batch = std::max<std::size_t>(batch, 1);
    const std::size_t batches = (count + batch - 1) / batch;
    if (workers <= 1 || batches <= 1) {
        for (std::size_t i = 0; i < count; ++i)
            if (!deliver(i, work(i))) return;
        return;
    }
    workers = static_cast<unsigned>(std::min<std::size_t>(workers, batches));
    // Results waiting to be handed back live in a ring of `window` slots of
    // a batch each: batch b may start only once batch b - window has been
    // handed back. A slot keeps its room from batch to batch.
    const std::size_t window = 2 * static_cast<std::size_t>(workers);
    struct Slot {
        std::vector<std::optional<T>> values;
        std::size_t done = 0;      // items of the batch that gave a value
        std::exception_ptr error;  // thrown by item `done`
        bool ready = false;
    };
    std::vector<Slot> ring(window);
    for (Slot& s : ring) s.values.resize(batch);
    std::mutex m;
    std::condition_variable room;    // a batch may start (or all stop)
    std::condition_variable filled;  // the batch to hand back next is ready
    std::size_t next_start = 0;      // the next batch a worker takes
    std::size_t next_deliver = 0;    // the next batch handed back
    // Also read between the items of a batch, without the lock: a stop
    // starts no further item.
    std::atomic<bool> stop{false};

    auto worker = [&] {
        std::unique_lock lock(m);
        while (true) {
            room.wait(lock, [&] {
                return stop.load(std::memory_order_relaxed) || next_start >= batches ||
                       next_start < next_deliver + window;
            });
            if (stop.load(std::memory_order_relaxed) || next_start >= batches) return;
            const std::size_t b = next_start++;
            lock.unlock();
            Slot& s = ring[b % window];
            const std::size_t first = b * batch;
            const std::size_t size = std::min(batch, count - first);
            std::size_t k = 0;
            std::exception_ptr error;
            for (; k < size && !stop.load(std::memory_order_relaxed); ++k) {
                try {
                    s.values[k].emplace(work(first + k));
                } catch (...) {
                    error = std::current_exception();
                    break;
                }
            }
            lock.lock();
            s.done = k;
            s.error = error;
            s.ready = true;
            if (b == next_deliver) filled.notify_one();
        }
    };

    std::vector<std::thread> threads;
    threads.reserve(workers);
    for (unsigned w = 0; w < workers; ++w) threads.emplace_back(worker);

    std::exception_ptr failure;
    for (std::size_t b = 0; b < batches; ++b) {
        Slot& s = ring[b % window];
        {
            std::unique_lock lock(m);
            filled.wait(lock, [&] { return s.ready; });
        }
        // The slot is this thread's until next_deliver moves past it.
        const std::size_t first = b * batch;
        const std::size_t size = std::min(batch, count - first);
        bool go_on = true;
        for (std::size_t k = 0; k < s.done && go_on; ++k) {
            try {
                go_on = deliver(first + k, std::move(*s.values[k]));
            } catch (...) {
                failure = std::current_exception();
                go_on = false;
            }
        }
        if (go_on && s.done < size) {
            // Item `done` failed: the items before it are handed back first.
            failure = s.error;
            go_on = false;
        }
        for (std::size_t k = 0; k < s.done; ++k) s.values[k].reset();
        std::lock_guard lock(m);
        s.ready = false;
        s.error = nullptr;
        ++next_deliver;
        if (!go_on) stop.store(true, std::memory_order_relaxed);
        room.notify_all();
        if (!go_on) break;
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
