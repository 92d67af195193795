#pragma once
// Marks where a thread waits on another process (a model's answer, the
// shared embedding service) or on another thread's value, so that a server
// that bounds the requests it runs at once can give a waiting request's
// place to another for the wait: a request that waits is not work that
// runs. A server installs its hooks on its request threads; on any other
// thread a scope does nothing.
//
//   blocking_wait::Scope waiting;  // around the wait itself
//   if (waiting.refused()) ...     // a wait that could be left out
#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

namespace wendro::blocking_wait {

// Why a call was not made inside a refused wait, for its caller's error.
inline constexpr const char* kRefusedText = "the server already has as many requests waiting on models as it allows";
inline constexpr const char* kNoRoomText =
    "the room the server keeps for what requests waiting on models hold is taken";

// How a wait began: its thread's place given back, kept (the server gives no
// place back for a wait), or kept because as many requests wait as the
// server allows (`full`) or because the room kept for what waiting requests
// hold is taken (`no_room`).
enum class Left { gave_back, kept, full, no_room };

// Why a request was answered without a model's check: the wait bound or the
// room kept for waits (the question not asked), the request too large for
// the check, the model silent past its time, the model failing (not
// reached, or an answer that could not be read), or the server stopping
// (the question not asked, or its answer not waited for).
enum class Unchecked { waits_full, waits_room, too_large, timed_out, model_failed, stopped };
inline constexpr std::size_t kUncheckedCauses = 6;
using UncheckedCounts = std::array<std::uint64_t, kUncheckedCauses>;

// What a thread does as it begins and ends a wait, on the thread itself.
// Nested scopes call them once, for the outermost. Neither may block: the
// waiting thread may hold locks that others need.
class Hooks {
 public:
  // `sends`: the bytes of the request the wait is for, when it says.
  virtual Left leave(std::optional<std::size_t> sends) noexcept = 0;
  // The end of a wait that gave its place back.
  virtual void back() noexcept = 0;

 protected:
  ~Hooks() = default;
};

// Installs hooks for the calling thread while it lives (a server's request,
// on its thread); the thread's earlier hooks (or none) come back after.
class Installed {
 public:
  explicit Installed(Hooks& hooks) noexcept;
  ~Installed();
  Installed(const Installed&) = delete;
  Installed& operator=(const Installed&) = delete;

 private:
  Hooks* previous_;
  bool previous_unchecked_;
  bool previous_partly_;
};

// Marks the calling thread as serving one request for the scope's life (a
// hook event, on any transport): what note_unchecked notes is that
// request's. `stopping` is its server's stop. The thread's earlier state
// comes back after.
class RequestScope {
 public:
  explicit RequestScope(std::stop_token stopping = {}) noexcept;
  ~RequestScope();
  RequestScope(const RequestScope&) = delete;
  RequestScope& operator=(const RequestScope&) = delete;

 private:
  bool previous_in_request_;
  bool previous_unchecked_;
  bool previous_partly_;
  std::stop_token previous_stopping_;
};

// The transport's view of the calling thread's request, for the scope's life
// (an HTTP request, on its thread): whether its client is still there to take
// an answer. A check that the server's stop ends is counted once: as answered
// without the model's check while the client is there; once it has gone, as a
// request the stop left unanswered, which nobody let through unchecked.
class ClientScope {
 public:
  explicit ClientScope(std::function<bool()> gone) noexcept;
  ~ClientScope();
  ClientScope(const ClientScope&) = delete;
  ClientScope& operator=(const ClientScope&) = delete;

  // The stop ended a check of the request after its client had gone.
  bool left_unanswered() const { return left_unanswered_; }
  // The request was counted as answered without the model's check.
  bool answered_unchecked() const { return answered_unchecked_; }

 private:
  friend void note_unchecked(Unchecked why, std::string_view failure) noexcept;
  std::function<bool()> gone_;
  ClientScope* previous_;
  bool left_unanswered_ = false;
  bool answered_unchecked_ = false;
};

// Whether the server of the calling thread's request is stopping: a check
// the request's cancel signal ended then was ended by the stop.
bool stopping_in_request() noexcept;
// The stop of the server of the calling thread's request, for work the
// request waits for on other threads; outside a request, one never raised.
std::stop_token request_stop_token() noexcept;

// A check left out, or one that could not be made, whose call is let
// through as when the model cannot be reached: the calling thread's request
// counts as answered without the model's check, once however many of its
// checks were left out, under the first cause. `failure`, for a model that
// failed, is what failed (the burst's line says the first). Outside a
// server's request it does nothing; nor does a check the stop ended once the
// request's client had gone (see ClientScope).
void note_unchecked(Unchecked why, std::string_view failure = {}) noexcept;
// Whether the calling thread's request was so far.
bool unchecked_in_request() noexcept;

// A call let through on a check that saw only part of it (a call too long
// to show the model whole, shortened for it): the calling thread's request
// counts as partly checked, once, unless it is answered without the check.
void note_partly_checked() noexcept;
// Whether the calling thread's request was so far (and not unchecked).
bool partly_checked_in_request() noexcept;

// The requests answered without the model's check, and those partly
// checked, are said on standard error (at log level info and above), once
// per burst: a line with their number and causes once none came for a few
// seconds, and in a burst that goes on, once a minute. The process's end
// says what is still unsaid.
inline constexpr std::chrono::seconds kQuietAfterBurst{5};
inline constexpr std::chrono::seconds kLongestBurst{60};

// The line for a burst of requests, counted by their causes (indexed by
// Unchecked), with the first failure of a model that failed (or nothing).
std::string unchecked_line(const UncheckedCounts& by_cause, std::string_view failure = {});
// Says at once what is still unsaid (a server that stops says it before it
// saves its sessions, not at its exit).
void say_unsaid();
// The line for a burst of `count` partly checked requests.
std::string partly_checked_line(std::uint64_t count);

// A wait of the calling thread, for the scope's life. One for a request it
// made says how many bytes it sent (`sends`): what the thread keeps while
// it waits is counted by that and by its own message, rather than by all
// that it held as it ran.
class Scope {
 public:
  explicit Scope(std::optional<std::size_t> sends = std::nullopt) noexcept;
  ~Scope();
  Scope(const Scope&) = delete;
  Scope& operator=(const Scope&) = delete;

  // Whether the server already has as many requests waiting as it allows
  // (or no room for what this one holds), so that this wait keeps its place
  // among those that run: a wait that can be left out (a call to a model)
  // is refused then, rather than queue requests behind it.
  bool refused() const { return refused_.has_value(); }
  // Why it was refused: waits_full or waits_room.
  Unchecked refusal() const { return refused_.value_or(Unchecked::waits_full); }
  // The refusal's text, for the caller's error.
  const char* refusal_text() const { return refusal() == Unchecked::waits_room ? kNoRoomText : kRefusedText; }

 private:
  Hooks* hooks_;  // the hooks told of this wait, when it is the outermost and gave its place back
  std::optional<Unchecked> refused_;
};

}  // namespace wendro::blocking_wait
