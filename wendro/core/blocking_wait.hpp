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
#include <chrono>

namespace wendro::blocking_wait {

// Why a call was not made inside a refused wait, for its caller's error.
inline constexpr const char* kRefusedText = "the server already has as many requests waiting on models as it allows";

// How a wait began: its thread's place given back, kept (the server gives no
// place back for a wait), or kept because as many requests wait as the
// server allows.
enum class Left { gave_back, kept, full };

// What a thread does as it begins and ends a wait, on the thread itself.
// Nested scopes call them once, for the outermost. Neither may block: the
// waiting thread may hold locks that others need.
class Hooks {
 public:
  virtual Left leave() noexcept = 0;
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
};

// The caller of a refused wait answers as when the model cannot be
// reached (a check left out, not one handed to another model): the calling
// thread's request counts as answered without the model's check, once
// however many of its checks were left out. Outside a server's request it
// does nothing.
void note_unchecked() noexcept;
// Whether the calling thread's request was so far.
bool unchecked_in_request() noexcept;

// The requests answered without the model's check are said on standard
// error (at log level info and above), once per burst: a line with their
// number once none came for a few seconds, and in a burst that goes on,
// once a minute. The process's end says what is still unsaid.
inline constexpr std::chrono::seconds kQuietAfterBurst{5};
inline constexpr std::chrono::seconds kLongestBurst{60};

// A wait of the calling thread, for the scope's life.
class Scope {
 public:
  Scope() noexcept;
  ~Scope();
  Scope(const Scope&) = delete;
  Scope& operator=(const Scope&) = delete;

  // Whether the server already has as many requests waiting as it allows,
  // so that this wait keeps its place among those that run: a wait that
  // can be left out (a call to a model) is refused then, rather than queue
  // requests behind it.
  bool refused() const { return refused_; }

 private:
  Hooks* hooks_;  // the hooks told of this wait, when it is the outermost and gave its place back
  bool refused_ = false;
};

}  // namespace wendro::blocking_wait
