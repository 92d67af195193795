#pragma once
// The places of a server's requests: a bound on the requests that run at
// once, one on the requests that wait at once on another process (see
// blocking_wait.hpp), each on a thread of its own, and a budget for what
// serving them holds. A request that waits gives its place among those that
// run back for the wait, and its count in the budget with it, so a request
// that needs no model never waits for those that do, whatever they hold;
// the bound on waits and their own budget keep threads and what they hold
// within bounds however long the waits. Past either a wait keeps its place
// and its count, and a call to a model is refused (its caller answers as
// when the model cannot be reached) rather than queue requests behind it.
//
// A request that comes back from a wait runs again at once, before any new
// request is admitted: a request that has started finishes first. It never
// waits for a place or for the budget, since it may hold a lock that the
// requests running meanwhile wait for; so those running may for a moment be
// more than the bound, and hold more than the budget, by the requests that
// came back at once, and no new request is admitted until they are fewer
// again.
//
// What serving a request holds beside its body (the parsed form of its
// message, the copies its handler makes, the record it saves, the answer
// as it is made) is counted from its body before it starts
// (`service_count`), and the requests that run hold at most the service
// budget by their counts, from their admission to their end, but for the
// time they wait. Ready requests wait for it in the order they came:
// - a request is admitted when its count fits, and no request that came
//   before it waits for the room it would take;
// - a small one (a body of at most `ServiceRoom::small_body`: an event of
//   up to a megabyte, whatever values it holds) has a room of its own in
//   the budget, and waits only for small ones that came before it, never
//   behind a large one; one counted at more than its room is admitted
//   alone there. It takes the general room when its own is full only while
//   no large request waits, so that small ones, however many, never keep a
//   large one waiting longer than those in the general room take to end;
// - a request whose count is more than the rest of the budget is admitted
//   alone, once nothing else holds that rest: nothing is refused for the
//   budget alone, and such a request is served beside small ones only;
// - a tiny one (a count of at most `ServiceRoom::tiny`: a handshake, a
//   version, an event of a few kilobytes) never waits for the budget and is
//   not counted in it; the bounds on places keep what those hold to a few
//   megabytes.
// A request that waits holds its wait count in the waits' budget
// (`ServiceRoom::waits`): what it keeps while it waits. A wait that says
// what it sends (a model request) is counted by what is kept then: the
// copies of its message, by the message's bytes and values, what it sends
// and the copies made of that, and the caches of its threads
// (`kept_while_waiting`); one that does not say is counted at more than
// all that it held as it ran (`wait_count`). A wait is counted there when
// its count fits beside the waits counted, and one that is the only wait
// counted whatever its count (a request alone is never refused its wait
// for the room: the waits then hold more than their budget by that one
// request, as a large one runs alone in the service budget); otherwise it
// keeps its count where it was. Since a request's wait count is more than
// its count, one that comes back takes less back than it frees among the
// waits: the requests that run and those that wait hold at most the
// service budget and the waits' budget together, by their counts (or one
// request alone).
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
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
inline constexpr std::size_t kServicePerByte = 15;
// And per value the message holds beside its text (each `,` `:` `[` `{`
// outside its strings): a parsed value and its place in the array or
// object that holds it, as the array grows, about 60 bytes whatever its
// text (a megabyte of `[0,0,…]` holds 31 MB as it is served, one of
// `[{},{},…]` 40 MB).
inline constexpr std::size_t kServicePerValue = 64;

// The count of serving a request whose body is `body`: `kServicePerByte`
// times its length, `kServicePerValue` for each value beside its text, and
// a fixed 16 KiB. Once the count is at least `enough`, the values are not
// counted further (a count that only decides whether a request fits stops
// once it does not).
std::size_t service_count(std::string_view body, std::size_t enough = SIZE_MAX);
// The values beside its text that a body holds (each `,` `:` `[` `{`
// outside its strings).
std::size_t value_count(std::string_view body);

// The service budget. Its room for small requests is part of it; the rest,
// the general room, is for any request.
struct ServiceRoom {
  // The counts of the requests served at once; 0 leaves them unbounded
  // (every request that has a place runs).
  std::size_t budget = 0;
  std::size_t small_room = 0;
  // A request whose body holds at most this many bytes is small.
  std::size_t small_body = 0;
  // A request whose count is at most this never waits for the budget.
  std::size_t tiny = 0;
  // What the requests that wait at once hold by their wait counts; a wait
  // whose count does not fit beside them keeps its place and its count (so
  // 0, beside a budget, counts no wait there).
  std::size_t waits = 0;
};

// What a request counted at `count` holds while it waits on a model: all
// that it held as it ran (its parsed message and the copies of it that its
// handler made, the request to the model among them), half as much again,
// and the token caches that its thread and its model call's thread keep,
// 256 KiB each. Measured on hook events that wait on the authorizer's model,
// as their heap while they wait: an event of 250 bytes holds about 370 KB
// (counted 550 KB); one of 10 KB of prose about 490 KB (counted 760 KB), of
// 40 KB about 880 KB (1.4 MB), and one whose text is 100 KB of a single
// letter 2.1 MB (2.8 MB).
inline constexpr std::size_t kWaitFixed = 512 * 1024;
constexpr std::size_t wait_count(std::size_t count) {
  return count > (SIZE_MAX - kWaitFixed) / 2 ? SIZE_MAX : count + count / 2 + kWaitFixed;
}

// What a request keeps while it waits on a model request of `sends` bytes
// that it made: its message and the copies of it that its handler keeps
// (the parsed message, its typed form, the copies the check of a tool call
// makes), six bytes for each byte of the body and 224 for each value
// beside its text; the request it sent, made, counted and sent on another
// thread meanwhile (its text, the provider's body, the token count's
// scratch, the transfer's buffers), 32 bytes for each byte past the first
// 16 KiB; and the caches of the two threads. Measured as the peak heap of
// hook events while they wait on the authorizer's model (a request alone,
// beside what the idle server holds): a tool call of 100 KB of one letter,
// sent whole, holds up to 3.3 MB (counted 3.8 MB); one of 1 MiB, shortened
// for the check, 6.9 MB (12 MB); one of 10 MiB 45 MB (69 MB); a 16 MiB
// MultiEdit of 8,192 edits 80 MB (115 MB); a call of 300,000 short strings
// (1.8 MB) 65 MB (79 MB); an event of 250 bytes 0.4 MB (0.5 MB).
inline constexpr std::size_t kKeptPerByte = 6;
inline constexpr std::size_t kKeptPerValue = 224;
inline constexpr std::size_t kKeptPerSentByte = 32;
inline constexpr std::size_t kSentFree = 16 * 1024;
constexpr std::size_t kept_while_waiting(std::size_t body, std::size_t values, std::size_t sends) {
  constexpr std::size_t kLimit = SIZE_MAX / 4;
  if (body > kLimit / kKeptPerByte || values > kLimit / kKeptPerValue || sends > kLimit / kKeptPerSentByte)
    return SIZE_MAX;
  return body * kKeptPerByte + values * kKeptPerValue + (sends > kSentFree ? sends - kSentFree : 0) * kKeptPerSentByte +
         kWaitFixed;
}

// A budget of `budget` bytes, `small_room` of it kept for small requests:
// a small one has a body of up to 1 MiB (the line of the small bodies in
// the waiting room), a tiny one is counted at up to 64 KiB (one of about
// 3 KB).
constexpr ServiceRoom service_room(std::size_t budget, std::size_t small_room) {
  return ServiceRoom{.budget = budget, .small_room = small_room, .small_body = 1 << 20, .tiny = 64 << 10};
}

class RequestSlots final {
 public:
  // Where an admitted request's count is held: nowhere yet, nowhere at
  // all (a tiny one, or any under an open budget), in the small or the
  // general room.
  enum class Room { none, uncounted, small, general };
  // What serving a request counts in the budget, whether its body is
  // small, and the length of its body and its values (which what it keeps
  // while it waits is counted by).
  struct Count {
    std::size_t bytes = 0;
    bool small = false;
    std::size_t body = 0;
    std::size_t values = 0;
  };
  // A request in the queue for service, and once admitted, what it holds.
  struct Place {
    std::uint64_t ticket = 0;
    std::size_t count = 0;
    bool small = false;
    Room room = Room::none;
    std::size_t body = 0;
    std::size_t values = 0;
  };

  // A bound of 0 on running is open; one of 0 on waiting lets no wait give
  // its place back. `freed` is called, on the thread that freed the place
  // and with no lock held, each time a request ends and each time a wait
  // gives a place and a count back while requests wait to be admitted: one
  // of them may be admitted now.
  RequestSlots(std::size_t running, std::size_t waiting, std::function<void()> freed, ServiceRoom service = {});

  // What serving a request whose body is `body` counts in this budget (see
  // `service_count`; 0 when the budget is open), and whether it is small.
  Count count(std::string_view body) const;
  // A request is ready to be served, and serving it holds `count`: it waits
  // its turn. Its ticket.
  std::uint64_t queue(Count count);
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

  // On an admitted request's thread, as it begins and ends a wait (one
  // that sends `sends` bytes, when it says): the wait gives the request's
  // place and count back, and holds its wait count among the waits, unless
  // as many wait as the bound allows or its wait count does not fit beside
  // theirs (and theirs are not none); at its end the request takes its
  // place and count back at once.
  blocking_wait::Left leave(const Place& place, std::optional<std::size_t> sends = std::nullopt) noexcept;
  void back(const Place& place, std::optional<std::size_t> sends = std::nullopt) noexcept;
  // What the wait holds among the waits.
  static std::size_t held_while_waiting(const Place& place, std::optional<std::size_t> sends);

  // The hooks of an admitted request's waits, installed on its thread
  // while it is served.
  class Waits final : public blocking_wait::Hooks {
   public:
    Waits(RequestSlots& slots, const Place& place) : slots_(slots), place_(place) {}
    blocking_wait::Left leave(std::optional<std::size_t> sends) noexcept override {
      sends_ = sends;
      return slots_.leave(place_, sends);
    }
    void back() noexcept override { slots_.back(place_, sends_); }

   private:
    RequestSlots& slots_;
    const Place place_;
    std::optional<std::size_t> sends_;
  };

 private:
  bool has_room() const;  // under the lock
  // Whether `place` is neither small nor tiny, under a budget.
  bool large(const Place& place) const;
  // The place's count is held in its room again, or no longer (under the lock).
  void hold(const Place& place, bool held);
  // Where the budget has room for `place` now, given that requests before
  // it wait for the small or the general room; none when it must wait.
  Room place(const Place& place, bool small_blocked, bool general_blocked) const;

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
  std::size_t waits_held_ = 0;
  std::deque<Place> queue_;  // in the order they came
  std::size_t large_queued_ = 0;  // of them, those neither small nor tiny
  std::uint64_t next_ticket_ = 0;
};

}  // namespace wendro
