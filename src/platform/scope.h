// Scope guards: release locks, wipe secrets and free buffers on every return path.
#pragma once

#include <utility>

namespace we {

template <typename F>
class scope_exit {
 public:
  explicit scope_exit(F&& f) : f_(std::move(f)) {}
  scope_exit(const scope_exit&) = delete;
  scope_exit& operator=(const scope_exit&) = delete;
  ~scope_exit() {
    if (active_) f_();
  }
  // Keeps the resource: the guard does nothing at scope end.
  void release() { active_ = false; }

 private:
  F f_;
  bool active_ = true;
};

template <typename F>
scope_exit(F&&) -> scope_exit<F>;

}  // namespace we
