#pragma once
// A one-shot channel: one value handed from a worker thread to whoever holds
// the receiving side. The sender delivers at most once; a sender that goes
// away without delivering closes the channel, so the receiver learns that no
// value will come. A receiver that goes away makes a later delivery vanish.
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <utility>

#include "wendro/core/blocking_wait.hpp"

namespace wendro::one_shot {

namespace detail {
template <typename T>
struct Shared {
  std::mutex mutex;
  std::condition_variable cv;
  std::optional<T> value;
  bool closed = false;  // the sender is gone (after delivering or not)
  bool taken = false;   // the receiver has taken the value out
};
}  // namespace detail

// What a receiver finds.
enum class State {
  pending,  // the sender may still deliver
  ready,    // a value waits
  closed,   // no value will come: the sender went away without one, or it was taken already
};

template <typename T>
class Sender {
 public:
  Sender() = default;
  explicit Sender(std::shared_ptr<detail::Shared<T>> shared) : shared_(std::move(shared)) {}
  Sender(Sender&&) noexcept = default;
  Sender& operator=(Sender&& other) noexcept {
    if (this != &other) {
      close();
      shared_ = std::move(other.shared_);
    }
    return *this;
  }
  Sender(const Sender&) = delete;
  Sender& operator=(const Sender&) = delete;
  ~Sender() { close(); }

  // Delivers the value and closes the channel; false when it was delivered
  // or closed before.
  bool send(T value) {
    if (!shared_) return false;
    {
      std::lock_guard lock(shared_->mutex);
      if (shared_->closed) return false;
      shared_->value = std::move(value);
      shared_->closed = true;
    }
    shared_->cv.notify_all();
    shared_.reset();
    return true;
  }

 private:
  void close() {
    if (!shared_) return;
    {
      std::lock_guard lock(shared_->mutex);
      shared_->closed = true;
    }
    shared_->cv.notify_all();
    shared_.reset();
  }
  std::shared_ptr<detail::Shared<T>> shared_;
};

// The receiving side. Copies share one channel (a live session's record is
// copied whole when it is saved); the value is taken out once.
template <typename T>
class Receiver {
 public:
  Receiver() = default;
  explicit Receiver(std::shared_ptr<detail::Shared<T>> shared) : shared_(std::move(shared)) {}

  bool valid() const { return static_cast<bool>(shared_); }

  State state() const {
    if (!shared_) return State::closed;
    std::lock_guard lock(shared_->mutex);
    return state_locked();
  }

  // Takes the value when one waits; none otherwise (see state() for why).
  std::optional<T> try_take() {
    if (!shared_) return std::nullopt;
    std::lock_guard lock(shared_->mutex);
    return take_locked();
  }

  // Waits until the channel delivers or closes, or `cancel` is raised. The
  // result says which; with `ready` the value is in `out`. When both have
  // happened, the value wins. A token that can never be raised does not end
  // the wait.
  State wait(std::stop_token cancel, std::optional<T>& out) {
    return wait_with(cancel, out, [](std::condition_variable& cv, std::unique_lock<std::mutex>& lock, auto done) {
      cv.wait(lock, done);
    });
  }

  // As wait, but gives up when `deadline` passes too (then `pending`).
  template <typename Clock, typename Duration>
  State wait_until(std::stop_token cancel, std::chrono::time_point<Clock, Duration> deadline, std::optional<T>& out) {
    return wait_with(cancel, out,
                     [deadline](std::condition_variable& cv, std::unique_lock<std::mutex>& lock, auto done) {
                       cv.wait_until(lock, deadline, done);
                     });
  }

 private:
  template <typename Wait>
  State wait_with(std::stop_token cancel, std::optional<T>& out, Wait&& wait_on) {
    if (!shared_) return State::closed;
    // Set up before the lock is taken: a raised token runs it at once.
    std::stop_callback wake(cancel, [shared = shared_] {
      { std::lock_guard inner(shared->mutex); }
      shared->cv.notify_all();
    });
    std::unique_lock lock(shared_->mutex);
    auto done = [&] { return shared_->closed || cancel.stop_requested(); };
    if (!done()) {
      // The wait is for another thread's work (a model's answer, as a
      // rule): the thread's request gives its place back meanwhile.
      blocking_wait::Scope waiting;
      wait_on(shared_->cv, lock, done);
    }
    if (shared_->closed) {
      out = take_locked();
      return out ? State::ready : State::closed;
    }
    return State::pending;
  }
  State state_locked() const {
    if (shared_->value && !shared_->taken) return State::ready;
    return shared_->closed ? State::closed : State::pending;
  }
  std::optional<T> take_locked() {
    if (!shared_->value || shared_->taken) return std::nullopt;
    shared_->taken = true;
    std::optional<T> out = std::move(shared_->value);
    shared_->value.reset();
    return out;
  }
  std::shared_ptr<detail::Shared<T>> shared_;
};

template <typename T>
std::pair<Sender<T>, Receiver<T>> channel() {
  auto shared = std::make_shared<detail::Shared<T>>();
  return {Sender<T>(shared), Receiver<T>(shared)};
}

}  // namespace wendro::one_shot
