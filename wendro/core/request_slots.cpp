#include "wendro/core/request_slots.hpp"

#include <utility>

namespace wendro {

RequestSlots::RequestSlots(std::size_t running, std::size_t waiting, std::function<void()> freed)
    : running_bound_(running), waiting_bound_(waiting), freed_(std::move(freed)) {}

bool RequestSlots::has_room() const { return running_bound_ == 0 || running_ < running_bound_; }

bool RequestSlots::try_admit() {
  std::lock_guard lock(mutex_);
  if (!has_room()) return false;
  ++running_;
  return true;
}

void RequestSlots::finish() {
  {
    std::lock_guard lock(mutex_);
    --running_;
    if (running_ == 0 && waiting_ == 0) idle_.notify_all();
  }
  if (freed_) freed_();
}

void RequestSlots::wait_idle() {
  std::unique_lock lock(mutex_);
  idle_.wait(lock, [&] { return running_ == 0 && waiting_ == 0; });
}

bool RequestSlots::idle() const {
  std::lock_guard lock(mutex_);
  return running_ == 0 && waiting_ == 0;
}

blocking_wait::Left RequestSlots::leave() noexcept {
  if (waiting_bound_ == 0) return blocking_wait::Left::kept;
  bool opened = false;
  {
    std::lock_guard lock(mutex_);
    if (waiting_ >= waiting_bound_) return blocking_wait::Left::full;
    const bool had_room = has_room();
    --running_;
    ++waiting_;
    opened = !had_room && has_room();
  }
  if (opened && freed_) freed_();
  return blocking_wait::Left::gave_back;
}

void RequestSlots::back() noexcept {
  std::lock_guard lock(mutex_);
  --waiting_;
  ++running_;
}

}  // namespace wendro
