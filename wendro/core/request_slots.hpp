#pragma once
// The places of a server's requests: a bound on the requests that run at
// once, one on the requests that wait at once on another process (see
// blocking_wait.hpp), each on a thread of its own, and a budget for what
// serving them holds. A request that waits gives its place among those that
// run back for the wait, so a request that needs no model never waits for
// those that do, whatever they hold; the bound on waits keeps threads and
// what they hold within bounds however long the waits. Past it a wait keeps
// its place among those that run, and a call to a model is refused (its
// caller fails it with a clear error) rather than queue requests behind it.
//
// A request that comes back from a wait runs again at once, before any new
// request is admitted: a request that has started finishes first. It never
// waits for a place, since it may hold a lock that the requests running
// meanwhile wait for; so those running may for a moment be more than the
// bound, by the requests that came back at once, and no new request is
// admitted until they are fewer again.
//
// What serving a request holds beside its body (the parsed form of its
// message, the copies its handler makes, the record it saves, the answer
// as it is made) is counted from its body before it starts
// (`service_count`), and the requests served at once hold at most the
// service budget by their counts, from their admission to their end, waits
// on models included. Ready requests wait for it in the order they came:
// - a request is admitted when its count fits, and no request that came
//   before it waits for the room it would take;
// - a small one (a count of at most `ServiceRoom::small`: an event of
//   about a megabyte) has a room of its own in the budget, and waits only
//   for small ones that came before it, never behind a large one;
// - a request whose count is more than the rest of the budget is admitted
//   alone, once nothing else holds that rest: nothing is refused for the
//   budget alone, and such a request is served beside small ones only;
// - a tiny one (a count of at most `ServiceRoom::tiny`: a handshake, a
//   version, an event of a few kilobytes) never waits for the budget; the
//   bounds on places keep what those hold to a few tens of megabytes.
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string_view>
#include <vector>

#include "wendro/core/blocking_wait.hpp"

namespace wendro {

// What serving a message holds beside its body, per byte of the body: a
// parsed copy of its text, the typed copy its handler reads, what the
// handler makes of it (the words of a prompt, the tokens of a text), the
// record it keeps and saves (the save's text, grown as it is written), the
// answer and its HTTP form. Hook events hold from two to fourteen times
// their length (the most: a prompt of prose, kept twice in its session's
// record, read word by word and saved).
inline constexpr std::size_t kServicePerByte = 16;
// And per value the message holds beside its text (each `,` `:` `[` `{`
// outside its strings): a parsed value costs tens of bytes, whatever its
// text, and a handler may keep a copy of it.
inline constexpr std::size_t kServicePerValue = 128;

// The count of serving a request whose body is `body`: `kServicePerByte`
// times its length, `kServicePerValue` for each value beside its text, and
// a fixed 16 KiB. Once the count is at least `enough`, the values are not
// counted further (a count that only decides whether a request fits stops
// once it does not).
std::size_t service_count(std::string_view body, std::size_t enough = SIZE_MAX);

// The service budget. Its room for small requests is part of it; the rest,
// the general room, is for any request.
struct ServiceRoom {
  // The counts of the requests served at once; 0 leaves them unbounded
  // (every request that has a place runs).
  std::size_t budget = 0;
  std::size_t small_room = 0;
  // A request whose count is at most this is small.
  std::size_t small = 0;
  // A request whose count is at most this never waits for the budget.
  std::size_t tiny = 0;
};

// A budget of `budget` bytes, `small_room` of it kept for small requests:
// a small one is counted at up to 20 MiB (a body of about a megabyte of
// text), a tiny one at up to 64 KiB (one of about 3 KB).
constexpr ServiceRoom service_room(std::size_t budget, std::size_t small_room) {
  return ServiceRoom{.budget = budget, .small_room = small_room, .small = 20 << 20, .tiny = 64 << 10};
}

class RequestSlots final : public blocking_wait::Hooks {
 public:
  // Where an admitted request's count is held.
  enum class Room { none, small, general };
  // A request in the queue for service, and once admitted, what it holds.
  struct Place {
    std::uint64_t ticket = 0;
    std::size_t count = 0;
    Room room = Room::none;
  };

  // A bound of 0 on running is open; one of 0 on waiting lets no wait give
  // its place back. `freed` is called, on the thread that freed the place
  // and with no lock held, each time a request ends and each time a wait
  // brings the running under the bound: a request that waits may be
  // admitted now.
  RequestSlots(std::size_t running, std::size_t waiting, std::function<void()> freed, ServiceRoom service = {});

  // What serving a request whose body is `body` counts in this budget (see
  // `service_count`); 0 when the budget is open.
  std::size_t count(std::string_view body) const;
  // A request is ready to be served, and serving it holds `count`: it waits
  // its turn. Its ticket.
  std::uint64_t queue(std::size_t count);
  // The requests that waited and are admitted now, in the order they came:
  // each has a place among those that run and its count in the budget.
  std::vector<Place> admit();
  // The admitted request ended, running (never inside a wait).
  void finish(const Place& place);
  // The requests that wait are let go without being served (the server
  // stops).
  void drop_queue();
  // Waits until no admitted request runs or waits.
  void wait_idle();
  // Whether no request is admitted or waits to be.
  bool idle() const;

  // On a request's thread, as it begins and ends a wait.
  blocking_wait::Left leave() noexcept override;
  void back() noexcept override;

 private:
  bool has_room() const;  // under the lock
  // Where the budget has room for `count` now, given that requests before
  // it wait for the small or the general room; none when it must wait.
  Room place(std::size_t count, bool small_blocked, bool general_blocked) const;

  const std::size_t running_bound_;
  const std::size_t waiting_bound_;
  const std::function<void()> freed_;
  const ServiceRoom service_;
  const std::size_t general_room_;
  mutable std::mutex mutex_;
  std::condition_variable idle_;
  std::size_t running_ = 0;
  std::size_t waiting_ = 0;
  std::size_t small_held_ = 0;
  std::size_t general_held_ = 0;
  std::deque<Place> queue_;  // in the order they came
  std::uint64_t next_ticket_ = 0;
};

}  // namespace wendro
