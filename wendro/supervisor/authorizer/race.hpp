#pragma once
// Runs one blocking piece of work (a model request, a decision question) on a
// thread of its own, inside the calling task's scope, and waits for it until
// it answers, the request's cancel signal is raised or a deadline passes. A
// losing piece of work is asked to stop and its answer is dropped. Model calls
// of the work are made under the deadline: none waits to retry past it. When
// the server already has as many requests waiting as it allows, the work is
// not started (the wait would keep a place that requests needing no model
// need).
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>

#include "wendro/accounting/accounting.hpp"
#include "wendro/chat/completion.hpp"
#include "wendro/core/blocking_wait.hpp"
#include "wendro/core/detached_threads.hpp"
#include "wendro/core/one_shot.hpp"

namespace wendro::supervisor::authorizer {

enum class RaceEnd { answered, cancelled, timed_out, refused };

template <typename T>
struct Raced {
  RaceEnd end = RaceEnd::answered;
  std::optional<T> value;
  // For `refused`: why, and its text.
  blocking_wait::Unchecked refusal = blocking_wait::Unchecked::waits_full;
  const char* refusal_text = blocking_wait::kRefusedText;
};

// `sends`: the bytes of the request the work makes, when known.
// A check that the server's stop ended, or kept from being asked, lets its
// calls through as one the model could not answer does, and its request
// counts so.
template <typename T>
Raced<T> cancelled_race() {
  if (blocking_wait::stopping_in_request()) blocking_wait::note_unchecked(blocking_wait::Unchecked::stopped);
  Raced<T> out;
  out.end = RaceEnd::cancelled;
  return out;
}

template <typename T>
Raced<T> run_raced(std::function<T(std::stop_token)> work, std::stop_token cancel,
                   std::optional<std::chrono::steady_clock::time_point> deadline,
                   std::optional<std::size_t> sends = std::nullopt) {
  Raced<T> out;
  if (cancel.stop_requested()) return cancelled_race<T>();
  if (deadline && std::chrono::steady_clock::now() >= *deadline) {
    out.end = RaceEnd::timed_out;
    return out;
  }
  // The wait for the work, the thread's place given back meanwhile.
  blocking_wait::Scope waiting(sends);
  if (waiting.refused()) {
    out.end = RaceEnd::refused;
    out.refusal = waiting.refusal();
    out.refusal_text = waiting.refusal_text();
    return out;
  }
  auto [sender, receiver] = one_shot::channel<T>();
  auto owned_sender = std::make_shared<one_shot::Sender<T>>(std::move(sender));
  auto abandon = std::make_shared<std::stop_source>();
  auto values = std::make_shared<accounting::TaskValues>(accounting::TaskValues::capture());
  detached_threads::start([owned_sender, abandon, values, deadline, work = std::move(work)](std::stop_token exit) {
    std::stop_callback on_exit(exit, [abandon] { abandon->request_stop(); });
    accounting::TaskValues::Enter scope(*values);
    chat::CallDeadlineScope bounded(deadline);
    owned_sender->send(work(abandon->get_token()));
  });
  const one_shot::State state =
      deadline ? receiver.wait_until(cancel, *deadline, out.value) : receiver.wait(cancel, out.value);
  if (state == one_shot::State::ready) return out;
  abandon->request_stop();
  if (cancel.stop_requested() || state == one_shot::State::closed) return cancelled_race<T>();
  out.end = RaceEnd::timed_out;
  return out;
}

}  // namespace wendro::supervisor::authorizer
