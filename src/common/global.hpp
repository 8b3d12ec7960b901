#pragma once
// Process-wide values: created on first use, guarded by one lock each, held only for a copy,
// a swap or one change. Declare as a function-local static:
//   Global<Cache>& cache() { static Global<Cache> g; return g; }
// reset_for_test() drops the value so the next use recreates it.

#include <functional>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <utility>

namespace quillmet {

template <class T>
class Global {
 public:
  Global() : make_([] { return T{}; }) {}
  explicit Global(std::function<T()> make) : make_(std::move(make)) {}

  Global(const Global&) = delete;
  Global& operator=(const Global&) = delete;

  // Runs f with exclusive access and returns what it returns.
  template <class F>
  decltype(auto) with(F&& f) {
    std::unique_lock lock(mu_);
    ensure();
    return std::forward<F>(f)(*value_);
  }

  // Runs f with shared (read) access.
  template <class F>
  decltype(auto) read(F&& f) const {
    {
      std::shared_lock lock(mu_);
      if (value_) return std::forward<F>(f)(std::as_const(*value_));
    }
    std::unique_lock lock(mu_);
    ensure();
    return std::forward<F>(f)(std::as_const(*value_));
  }

  T get() const {
    return read([](const T& v) { return v; });
  }

  void set(T v) {
    std::unique_lock lock(mu_);
    value_ = std::move(v);
  }

  T replace(T v) {
    std::unique_lock lock(mu_);
    ensure();
    return std::exchange(*value_, std::move(v));
  }

  void reset_for_test() {
    std::unique_lock lock(mu_);
    value_.reset();
  }

 private:
  void ensure() const {
    if (!value_) value_.emplace(make_());
  }

  mutable std::shared_mutex mu_;
  mutable std::optional<T> value_;
  std::function<T()> make_;
};

}  // namespace quillmet
