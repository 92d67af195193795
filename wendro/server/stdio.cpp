// The standard input and output transport: one JSON-RPC message per line,
// each request run on a bounded pool of workers.
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <future>
#include <map>
#include <thread>

#include <nlohmann/json.hpp>

#include "wendro/core/files.hpp"
#include "wendro/core/utf8.hpp"
#include "wendro/server/request_pool.hpp"
#include "wendro/server/rpc.hpp"
#include "wendro/server/transports.hpp"

namespace wendro::server {

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kProgressPeriod = std::chrono::seconds(10);

// Sends a progress line every ten seconds for each running request with an id.
class ProgressWatch {
 public:
  explicit ProgressWatch(OutputQueue& queue) : queue_(queue), thread_([this] { loop(); }) {}
  ~ProgressWatch() {
    {
      std::lock_guard lock(mutex_);
      done_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }

  uint64_t add(uint64_t id) {
    std::lock_guard lock(mutex_);
    uint64_t key = ++next_key_;
    watched_[key] = Watched{"{\"jsonrpc\":\"2.0\",\"method\":\"progress\",\"params\":{\"id\":" + std::to_string(id) + "}}",
                            Clock::now() + kProgressPeriod};
    cv_.notify_all();
    return key;
  }

  // After this returns no progress line for the request is queued any more.
  void remove(uint64_t key) {
    std::lock_guard lock(mutex_);
    watched_.erase(key);
  }

 private:
  struct Watched {
    std::string line;
    Clock::time_point next;
  };

  void loop() {
    std::unique_lock lock(mutex_);
    while (!done_) {
      auto now = Clock::now();
      auto wake = now + std::chrono::hours(1);
      for (auto& [key, w] : watched_) {
        while (w.next <= now) {
          queue_.push(w.line);  // queued under the lock, so never after remove()
          w.next += kProgressPeriod;
        }
        wake = std::min(wake, w.next);
      }
      cv_.wait_until(lock, wake);
    }
  }

  OutputQueue& queue_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::map<uint64_t, Watched> watched_;
  uint64_t next_key_ = 0;
  bool done_ = false;
  std::thread thread_;
};


// Whether a line of at most `kCancelLineBytes` asks for a `cancel`, which is
// never answered.
constexpr std::size_t kCancelLineBytes = 64 * 1024;
bool asks_cancel(std::string_view line) {
  const auto message = nlohmann::json::parse(line, nullptr, false);
  return message.is_object() && message.value("method", nlohmann::json()) == "cancel";
}

// Once the stop ended serving, the lines not yet taken are not run: each
// request among them is answered at once with an error for its id. The id is
// found as an over-long line's is, so nothing of a long line is kept.
class StoppingAnswers {
 public:
  explicit StoppingAnswers(OutputQueue& queue) : queue_(queue) {}

  // The line that was being read when the stop came: its bytes so far, or
  // the scan of a line that passed the size limit.
  void carry(std::string_view part, std::optional<MessageIdScan> passing) {
    if (passing) {
      scan_ = std::move(*passing);
      blank_ = false;
      start_.assign(kCancelLineBytes + 1, ' ');  // too long to be a cancel
      return;
    }
    take(part);
  }
  // Input read after: every line it ends is answered.
  void feed(std::string_view chunk) {
    for (;;) {
      const auto nl = chunk.find('\n');
      take(chunk.substr(0, nl));
      if (nl == std::string_view::npos) return;
      chunk.remove_prefix(nl + 1);
      end_line();
    }
  }
  // The input ended: a last line without its line feed is answered too.
  void finish() {
    if (!blank_) end_line();
  }

 private:
  void take(std::string_view part) {
    scan_.feed(part);
    blank_ = blank_ && utf8::is_blank(part);
    if (start_.size() <= kCancelLineBytes) start_.append(part.substr(0, kCancelLineBytes + 1 - start_.size()));
  }
  void end_line() {
    const bool cancel = start_.size() <= kCancelLineBytes && asks_cancel(start_);
    if (auto id = scan_.finish(); id && !blank_ && !cancel)
      queue_.push(write_rpc_response(*id, MethodOutcome::failed(-32000, kStoppingText)));
    scan_ = MessageIdScan();
    blank_ = true;
    start_.clear();
  }

  OutputQueue& queue_;
  MessageIdScan scan_;
  bool blank_ = true;
  std::string start_;  // the line, while it is short enough to tell a cancel
};

// Answers the lines that come on `in_fd` until `done_fd` is readable or the
// input ends.
void answer_while_stopping(int in_fd, int done_fd, StoppingAnswers& answers) {
  char buffer[65536];
  for (;;) {
    pollfd fds[2] = {{in_fd, POLLIN, 0}, {done_fd, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents) return;
    const ssize_t n = ::read(in_fd, buffer, sizeof buffer);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) {
      answers.finish();
      return;
    }
    answers.feed(std::string_view(buffer, static_cast<std::size_t>(n)));
  }
}

}  // namespace

Status serve_stdio(const std::shared_ptr<ServerState>& server, int in_fd, int out_fd, PoolLimits pool_limits,
                   const std::function<void()>& after) {
  auto client = std::make_shared<ClientState>();
  OutputQueue queue;
  Status write_result;
  std::thread writer([&] {
    while (auto line = queue.pop()) {
      if (!write_result) continue;  // after a failure, later lines are dropped
      line->push_back('\n');
      write_result = files::write_all(out_fd, *line);
    }
  });
  Status read_result;
  // Once the stop ends the reading, what was read and not yet taken, and
  // what comes after, is answered as it comes, until the server is done.
  StoppingAnswers stopping(queue);
  bool stopped = false;
  const int done = ::eventfd(0, EFD_CLOEXEC);
  std::thread answering;
  {
    ProgressWatch progress(queue);
    RequestPool pool(pool_limits);

    // A request with an id gets progress lines from its reading to its end,
    // waiting included.
    auto start_request = [&](MessageOutcome outcome) {
      if (outcome.kind != MessageOutcome::Kind::run) return;
      std::optional<uint64_t> key;
      if (auto id = outcome.task->id()) key = progress.add(*id);
      auto finish = [&queue, &progress, key](RequestTask& task) {
        auto line = task.run();
        if (key) progress.remove(*key);
        if (line) queue.push(std::move(*line));
      };
      if (!outcome.task->before_next()) {
        pool.admit(std::move(outcome.task), finish);
        return;
      }
      // The handshake is in place before the next line is dispatched.
      std::promise<void> done;
      std::future<void> applied = done.get_future();
      pool.admit(std::move(outcome.task), [&finish, &done](RequestTask& task) {
        finish(task);
        done.set_value();
      });
      applied.wait();
    };

    // A line longer than a message may be is not kept: its id is found as
    // it passes, and answered with an error.
    auto end_long_line = [&](MessageIdScan& scan) {
      start_request(answer_too_long_message(scan.finish(), kMaxMessageBytes));
    };
    auto handle_line = [&](std::string_view line) -> Status {
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      // The reading keeps one byte past the bound, for a carriage return.
      if (line.size() > kMaxMessageBytes) {
        MessageIdScan scan;
        scan.feed(line);
        end_long_line(scan);
        return {};
      }
      if (auto bad = utf8::find_invalid(line)) return fail(*bad);
      if (utf8::is_blank(line)) return {};
      start_request(read_rpc_message(server, client, line));
      return {};
    };

    std::string pending;
    std::optional<MessageIdScan> passing;  // inside a line that passed the size limit
    char buffer[65536];
    for (;;) {
      pollfd fds[2] = {{in_fd, POLLIN, 0}, {server->stop.fd(), POLLIN, 0}};
      int ready = ::poll(fds, 2, -1);
      if (ready < 0) {
        if (errno == EINTR) continue;
        read_result = fail(errno_text(errno));
        break;
      }
      if (fds[1].revents) {
        stopped = true;
        stopping.carry(pending, std::move(passing));
        break;
      }
      ssize_t n = ::read(in_fd, buffer, sizeof buffer);
      if (n < 0) {
        if (errno == EINTR || errno == EAGAIN) continue;
        read_result = fail(errno_text(errno));
        break;
      }
      if (n == 0) {
        if (passing) end_long_line(*passing);
        else if (!pending.empty()) read_result = handle_line(pending);
        break;
      }
      std::string_view chunk(buffer, static_cast<size_t>(n));
      bool failed = false;
      // Once the server stops, no line is taken: the ones read are answered.
      while (!chunk.empty()) {
        if (server->stop.raised()) {
          stopped = true;
          stopping.carry(pending, std::move(passing));
          stopping.feed(chunk);
          break;
        }
        auto nl = chunk.find('\n');
        std::string_view part = chunk.substr(0, nl);
        if (passing) {
          passing->feed(part);
        } else if (pending.size() + part.size() > kMaxMessageBytes + 1) {
          passing.emplace();
          passing->feed(pending);
          passing->feed(part);
          pending.clear();
          pending.shrink_to_fit();
        } else {
          pending.append(part);
        }
        if (nl == std::string_view::npos) break;
        chunk.remove_prefix(nl + 1);
        if (passing) {
          end_long_line(*passing);
        } else if (auto s = handle_line(pending); !s) {
          read_result = s;
          failed = true;
          break;
        }
        passing.reset();
        pending.clear();
      }
      if (failed || stopped) break;
    }
    // The requests taken end (a stop ends their waits) while what comes
    // meanwhile is answered.
    if (stopped && done >= 0) answering = std::thread([&] { answer_while_stopping(in_fd, done, stopping); });
    pool.wait_idle();
  }
  // What the server does before it exits runs now.
  if (after) after();
  if (answering.joinable()) {
    const std::uint64_t one = 1;
    (void)!::write(done, &one, sizeof one);
    answering.join();
  }
  if (done >= 0) ::close(done);
  queue.close();
  writer.join();
  if (!read_result) return read_result;
  return write_result;
}

}  // namespace wendro::server
