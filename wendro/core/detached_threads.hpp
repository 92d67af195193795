#pragma once
// Threads that outlive the call that started them, such as the abandoned
// request of a hedged model call. Each is counted from its start until it
// ends, so the exit flush can ask every one to stop and wait for it: none is
// left running while the process saves its records and exits.
#include <cstddef>
#include <functional>
#include <stop_token>

namespace wendro::detached_threads {

// Runs `work` on a thread of its own; its token is stopped by `stop_all`.
void start(std::function<void(std::stop_token)> work);

// Asks every counted thread to stop and waits until each has ended. Threads
// started while it waits are stopped and waited for as well.
void stop_all();

// How many counted threads have not ended yet.
std::size_t running();

}  // namespace wendro::detached_threads
