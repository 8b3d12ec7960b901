#pragma once
// Notify, Semaphore and watch values for tasks on the runtime. Each is a cheap handle over
// shared state: copies refer to the same primitive, so they can be captured by tasks freely.

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "rt/wait_queue.hpp"

namespace quillmet::rt {

// notify_one stores one permit when nobody waits; notify_waiters wakes only current waiters.
class Notify {
 public:
  Notify() : st_(std::make_shared<State>()) {}

  void notify_one() {
    std::lock_guard lock(st_->mu);
    if (!st_->waiters.wake_one()) st_->permit = true;
  }
  void notify_waiters() {
    std::lock_guard lock(st_->mu);
    st_->waiters.wake_all();
  }
  Task<void> notified() const {
    auto st = st_;
    co_await st->waiters.wait(st->mu, [&] { return std::exchange(st->permit, false); });
  }

 private:
  struct State {
    std::mutex mu;
    bool permit = false;
    detail::WaitQueue waiters;
  };
  std::shared_ptr<State> st_;
};

// A counting semaphore with first-come first-served hand-off.
class Semaphore {
  struct State {
    std::mutex mu;
    std::size_t permits = 0;
    detail::WaitQueue waiters;
  };

 public:
  explicit Semaphore(std::size_t permits) : st_(std::make_shared<State>()) { st_->permits = permits; }

  class Permit {
   public:
    Permit() = default;
    Permit(Permit&& o) noexcept : st_(std::exchange(o.st_, nullptr)) {}
    Permit& operator=(Permit&& o) noexcept {
      if (this != &o) {
        release();
        st_ = std::exchange(o.st_, nullptr);
      }
      return *this;
    }
    ~Permit() { release(); }
    void release() {
      if (!st_) return;
      std::lock_guard lock(st_->mu);
      // A woken waiter takes the permit over directly, so nobody can overtake it.
      if (!st_->waiters.wake_one()) ++st_->permits;
      st_ = nullptr;
    }
    explicit operator bool() const { return st_ != nullptr; }

   private:
    friend class Semaphore;
    explicit Permit(std::shared_ptr<State> st) : st_(std::move(st)) {}
    std::shared_ptr<State> st_;
  };

  Task<Permit> acquire() const {
    auto st = st_;
    bool handed_over = true;
    co_await st->waiters.wait(st->mu, [&] {
      if (st->permits > 0 && st->waiters.empty()) {
        --st->permits;
        handed_over = false;
        return true;
      }
      return false;
    });
    (void)handed_over;  // either way this waiter now owns one permit
    co_return Permit(st);
  }

  std::optional<Permit> try_acquire() const {
    std::lock_guard lock(st_->mu);
    if (st_->permits == 0 || !st_->waiters.empty()) return std::nullopt;
    --st_->permits;
    return Permit(st_);
  }

  void add_permits(std::size_t n) {
    std::lock_guard lock(st_->mu);
    while (n > 0 && st_->waiters.wake_one()) --n;
    st_->permits += n;
  }

  std::size_t available_permits() const {
    std::lock_guard lock(st_->mu);
    return st_->permits;
  }

 private:
  std::shared_ptr<State> st_;
};

namespace watch {

template <class T>
struct State {
  std::mutex mu;
  T value;
  std::uint64_t version = 1;
  bool sender_alive = true;
  std::size_t receivers = 0;
  detail::WaitQueue waiters;
};

template <class T>
class Receiver;

template <class T>
class Sender {
 public:
  explicit Sender(std::shared_ptr<State<T>> st) : st_(std::move(st)) {}
  Sender(Sender&&) noexcept = default;
  Sender& operator=(Sender&&) noexcept = default;
  Sender(const Sender&) = delete;
  Sender& operator=(const Sender&) = delete;
  ~Sender() {
    if (!st_) return;
    std::lock_guard lock(st_->mu);
    st_->sender_alive = false;
    st_->waiters.wake_all();
  }

  // Stores the value and wakes the receivers; true when any receiver exists.
  bool send(T value) {
    return send_modify([&](T& v) { v = std::move(value); });
  }
  template <class F>
  bool send_modify(F&& f) {
    std::lock_guard lock(st_->mu);
    f(st_->value);
    ++st_->version;
    st_->waiters.wake_all();
    return st_->receivers > 0;
  }
  T borrow() const {
    std::lock_guard lock(st_->mu);
    return st_->value;
  }
  Receiver<T> subscribe() const { return Receiver<T>(st_); }

 private:
  std::shared_ptr<State<T>> st_;
};

// A receiver has seen the value current when it was made; changed() waits for a newer one.
template <class T>
class Receiver {
 public:
  explicit Receiver(std::shared_ptr<State<T>> st) : st_(std::move(st)) {
    std::lock_guard lock(st_->mu);
    seen_ = st_->version;
    ++st_->receivers;
  }
  Receiver(const Receiver& o) : Receiver(o.st_) { seen_ = o.seen_; }
  Receiver& operator=(const Receiver& o) {
    if (this != &o) {
      Receiver tmp(o);
      std::swap(st_, tmp.st_);
      std::swap(seen_, tmp.seen_);
    }
    return *this;
  }
  ~Receiver() {
    if (!st_) return;
    std::lock_guard lock(st_->mu);
    --st_->receivers;
  }

  T borrow() const {
    std::lock_guard lock(st_->mu);
    return st_->value;
  }
  T borrow_and_update() {
    std::lock_guard lock(st_->mu);
    seen_ = st_->version;
    return st_->value;
  }
  bool has_changed() const {
    std::lock_guard lock(st_->mu);
    return st_->version != seen_;
  }
  // Waits for a value newer than the last seen one; false once the sender is gone and
  // nothing new is left.
  Task<bool> changed() {
    auto st = st_;
    bool fresh = false;
    co_await st->waiters.wait(st->mu, [&] {
      fresh = st->version != seen_;
      return fresh || !st->sender_alive;
    });
    std::lock_guard lock(st->mu);
    if (st->version != seen_) {
      seen_ = st->version;
      co_return true;
    }
    co_return false;
  }

 private:
  std::shared_ptr<State<T>> st_;
  std::uint64_t seen_ = 0;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> channel(T initial) {
  auto st = std::make_shared<State<T>>();
  st->value = std::move(initial);
  Sender<T> tx(st);
  Receiver<T> rx(st);
  return {std::move(tx), std::move(rx)};
}

}  // namespace watch
}  // namespace quillmet::rt
