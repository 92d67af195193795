/*
 * Forwards each call to one thread group shared by the whole process.
 */
#include "wendro/core/detached_threads.hpp"

#include "wendro/core/thread_group.hpp"

namespace wendro::detached_threads {

namespace {

ThreadGroup& group() {
  // Built on first use, exactly once even if several threads arrive together.
  static ThreadGroup g;
  return g;
}

}  // namespace

void start(std::function<void(std::stop_token)> work) { group().spawn(std::move(work)); }

void stop_all() { group().join_all(true, false); }

std::size_t running() { return group().running(); }

}  // namespace wendro::detached_threads
