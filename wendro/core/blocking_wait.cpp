#include "wendro/core/blocking_wait.hpp"

namespace wendro::blocking_wait {

namespace {
thread_local Hooks* installed = nullptr;
thread_local unsigned depth = 0;  // the thread's scopes open now
}  // namespace

Installed::Installed(Hooks& hooks) noexcept : previous_(installed) { installed = &hooks; }

Installed::~Installed() { installed = previous_; }

Scope::Scope() noexcept : hooks_(depth++ == 0 ? installed : nullptr) {
  if (!hooks_) return;
  const Left left = hooks_->leave();
  if (left == Left::gave_back) return;
  hooks_ = nullptr;
  refused_ = left == Left::full;
}

Scope::~Scope() {
  --depth;
  if (hooks_) hooks_->back();
}

}  // namespace wendro::blocking_wait
