#pragma once
// The JSON-RPC 2.0 line protocol: reading one message, the request task, and
// the response line. Which method does what is the method table's business.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "wendro/codec/source.hpp"
#include "wendro/core/result.hpp"
#include "wendro/server/method_table.hpp"
#include "wendro/server/state.hpp"

namespace wendro::server {

// One accepted request, ready to run on a thread of its transport.
class RequestTask {
 public:
  ~RequestTask();
  std::optional<uint64_t> id() const { return id_; }
  // True for a request that must be done before any later message of its
  // connection is dispatched (the handshake).
  bool before_next() const { return entry_ && entry_->before_next; }
  // Calls `go` once the request may start without waiting for another: at
  // once, or when the earlier request of its order key ends (then on that
  // request's thread). `go` must only hand the task on.
  void when_runnable(std::function<void()> go);
  // Runs the request to its end; gives the response line, or nothing for a
  // request without an id.
  std::optional<std::string> run();

 private:
  friend struct MessageReader;
  std::optional<uint64_t> id_;
  std::string method_;
  const MethodEntry* entry_ = nullptr;
  std::unique_ptr<nlohmann::json> params_;
  std::string params_text_;
  std::vector<codec::DeepValue> deep_values_;
  // Raised by a `cancel` of the request, or by the server's stop.
  std::stop_source cancel_;
  std::optional<std::stop_callback<std::function<void()>>> on_stop_;
  std::unique_ptr<RequestOrderRegistry::Guard> order_;
  std::shared_ptr<ServerState> server_;
  std::shared_ptr<ClientState> client_;
  std::optional<std::string> ready_line_;  // an answer known when reading
  bool counted_ = false;                   // by the server's request tracker
};

struct MessageOutcome {
  enum class Kind { run, no_answer, ignored };
  Kind kind = Kind::ignored;
  std::unique_ptr<RequestTask> task;  // for run
};

// Reads one message text (valid UTF-8). Writes the "ignoring …" lines itself.
// Once the server's request tracker is closed (serving has ended), a request
// is no longer run: the outcome is no answer.
MessageOutcome read_rpc_message(const std::shared_ptr<ServerState>& server,
                                const std::shared_ptr<ClientState>& client, std::string_view text);

// The id of a message that is too long to be read, found as its bytes pass:
// a scan of bounded memory that follows the message's shape (strings, their
// escapes, nesting) and keeps only the value of the top-level `id` member,
// by the rule an unreadable message is answered by: the text (a byte order
// mark passed over) is one JSON object whose last `id` member is an unsigned
// integer that fits in 64 bits. What is not one object, by its brackets,
// quotes, colons and commas at the top level, has no id.
class MessageIdScan {
 public:
  void feed(std::string_view bytes);
  // After the message's last byte: its id, or none.
  std::optional<uint64_t> finish();

 private:
  enum class At : std::uint8_t {
    start, key_or_end, key, in_key, colon, value, in_string, in_scalar, in_nested, comma_or_end, after, broken
  };
  void step(char c);
  void end_scalar();
  At at_ = At::start;
  std::size_t offset_ = 0;      // bytes fed
  std::size_t mark_ = 0;        // bytes of a byte order mark at the start
  bool escaped_ = false;        // the byte before was a backslash, in a string
  bool in_nested_string_ = false;
  std::uint64_t depth_ = 0;     // below the top-level object
  std::vector<bool> opened_;    // whether each nesting (as far as kept) is an object
  std::string key_;             // the raw bytes of the current top-level key, as far as an id's can go
  bool key_too_long_ = false;
  bool is_id_ = false;          // the current top-level member is an `id`
  std::string scalar_;          // the `id` member's number, as far as a number can be an id
  bool scalar_too_long_ = false;
  std::optional<uint64_t> id_;
};

// The answer to a line longer than a message may be (`bound` bytes): an
// error for the id that its scan found, or, without one, none; standard
// error says which once.
MessageOutcome answer_too_long_message(std::optional<uint64_t> id, std::size_t bound);

// The compact response line for an id and a result or error. The outcome's
// texts are taken, not copied: an answer can be as long as a message.
std::string write_rpc_response(uint64_t id, MethodOutcome outcome);

// Writes one protocol problem line to standard error: "wendro: " + text.
void report_problem(std::string_view text);

}  // namespace wendro::server
