#include "wendro/core/request_slots.hpp"

#include <utility>

namespace wendro {

RequestSlots::RequestSlots(std::size_t running, std::size_t admitted, std::function<void()> freed)
    : running_bound_(running), admitted_bound_(admitted), freed_(std::move(freed)) {}

bool RequestSlots::has_room() const {
  return (running_bound_ == 0 || running_ < running_bound_) && (admitted_bound_ == 0 || admitted_ < admitted_bound_);
}

bool RequestSlots::try_admit() {
  std::lock_guard lock(mutex_);
  if (!has_room()) return false;
  ++running_;
  ++admitted_;
  return true;
}

void RequestSlots::finish() {
  {
    std::lock_guard lock(mutex_);
    --running_;
    --admitted_;
    if (admitted_ == 0) idle_.notify_all();
  }
  if (freed_) freed_();
}

void RequestSlots::wait_idle() {
  std::unique_lock lock(mutex_);
  idle_.wait(lock, [&] { return admitted_ == 0; });
}

bool RequestSlots::idle() const {
  std::lock_guard lock(mutex_);
  return admitted_ == 0;
}

void RequestSlots::leave() noexcept {
  bool opened = false;
  {
    std::lock_guard lock(mutex_);
    const bool had_room = has_room();
    --running_;
    opened = !had_room && has_room();
  }
  if (opened && freed_) freed_();
}

void RequestSlots::back() noexcept {
  std::lock_guard lock(mutex_);
  ++running_;
}

}  // namespace wendro
