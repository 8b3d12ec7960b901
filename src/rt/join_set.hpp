#pragma once
// A set of spawned tasks whose results are collected in completion order. Destroying the set
// aborts what is still running; shutdown() aborts and waits for every task to end.

#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>

#include "rt/task.hpp"

namespace quillmet::rt {

template <class T = void>
class JoinSet {
  using Outcome = std::expected<T, JoinError>;

  struct State {
    std::mutex mu;
    std::uint64_t next_id = 1;
    std::unordered_map<std::uint64_t, JoinHandle<T>> running;
    std::deque<Outcome> done;
    detail::WaitQueue waiters;
  };

 public:
  JoinSet() : st_(std::make_shared<State>()) {}
  JoinSet(const JoinSet&) = delete;
  JoinSet& operator=(const JoinSet&) = delete;
  JoinSet(JoinSet&&) noexcept = default;
  JoinSet& operator=(JoinSet&&) noexcept = default;
  ~JoinSet() {
    if (st_) abort_all();
  }

  void spawn(std::string name, Task<T> task) { spawn_on(*Runtime::current(), std::move(name), std::move(task)); }

  void spawn_on(Runtime& rt, std::string name, Task<T> task) {
    std::uint64_t id;
    {
      std::lock_guard lock(st_->mu);
      id = st_->next_id++;
    }
    auto watcher = [](std::weak_ptr<State> weak, JoinHandle<T> h, std::uint64_t id) -> Task<void> {
      auto outcome = co_await h.join();
      auto st = weak.lock();
      if (!st) co_return;
      std::lock_guard lock(st->mu);
      st->running.erase(id);
      st->done.push_back(std::move(outcome));
      st->waiters.wake_one();
    };
    auto handle = rt::spawn_on(rt, std::move(name), std::move(task));
    {
      std::lock_guard lock(st_->mu);
      st_->running.emplace(id, handle);
    }
    asio::co_spawn(rt.new_strand(), watcher(st_, handle, id), asio::detached);
  }

  std::size_t size() const {
    std::lock_guard lock(st_->mu);
    return st_->running.size() + st_->done.size();
  }
  bool empty() const { return size() == 0; }

  // The next finished task's outcome, or nullopt when the set is empty.
  Task<std::optional<Outcome>> join_next() {
    auto st = st_;
    co_await st->waiters.wait(st->mu, [&] { return !st->done.empty() || st->running.empty(); });
    std::lock_guard lock(st->mu);
    if (st->done.empty()) co_return std::nullopt;
    Outcome o = std::move(st->done.front());
    st->done.pop_front();
    co_return o;
  }

  void abort_all() {
    std::vector<JoinHandle<T>> handles;
    {
      std::lock_guard lock(st_->mu);
      for (auto& [id, h] : st_->running) handles.push_back(h);
    }
    for (auto& h : handles) h.abort();
  }

  // Waits for every task to end; their outcomes are dropped.
  Task<void> join_all() {
    while (co_await join_next()) {
    }
  }

  // Aborts every task and waits until all have ended; their outcomes are dropped.
  Task<void> shutdown() {
    abort_all();
    while (co_await join_next()) {
    }
  }

 private:
  std::shared_ptr<State> st_;
};

}  // namespace quillmet::rt
