#pragma once
// The places of a server's requests: a bound on the requests that run at
// once, and one on the requests that wait at once on another process (see
// blocking_wait.hpp), each on a thread of its own. A request that waits
// gives its place among those that run back for the wait, so a request that
// needs no model never waits for those that do, whatever they hold; the
// bound on waits keeps threads and what they hold within bounds however
// long the waits. Past it a wait keeps its place among those that run, and
// a call to a model is refused (its caller fails it with a clear error)
// rather than queue requests behind it.
//
// A request that comes back from a wait runs again at once, before any new
// request is admitted: a request that has started finishes first. It never
// waits for a place, since it may hold a lock that the requests running
// meanwhile wait for; so those running may for a moment be more than the
// bound, by the requests that came back at once, and no new request is
// admitted until they are fewer again.
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>

#include "wendro/core/blocking_wait.hpp"

namespace wendro {

class RequestSlots final : public blocking_wait::Hooks {
 public:
  // A bound of 0 on running is open; one of 0 on waiting lets no wait give
  // its place back. `freed` is called, on the thread that freed the place
  // and with no lock held, each time a request ends and each time a wait
  // brings the running under the bound: a request refused before may be
  // admitted now.
  RequestSlots(std::size_t running, std::size_t waiting, std::function<void()> freed);

  // Admits a new request when there is room among those that run.
  bool try_admit();
  // The admitted request ended, running (never inside a wait).
  void finish();
  // Waits until no request is admitted.
  void wait_idle();
  bool idle() const;

  // On a request's thread, as it begins and ends a wait.
  blocking_wait::Left leave() noexcept override;
  void back() noexcept override;

 private:
  bool has_room() const;  // under the lock

  const std::size_t running_bound_;
  const std::size_t waiting_bound_;
  const std::function<void()> freed_;
  mutable std::mutex mutex_;
  std::condition_variable idle_;
  std::size_t running_ = 0;
  std::size_t waiting_ = 0;
};

}  // namespace wendro
