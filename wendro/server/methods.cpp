/*
 * Answers the handshake, stop, version and cancel methods and routes every other name to the hook
 * event path. `build_method_table` binds each name to a function and to the rules for running it,
 * such as its order key. The handshake checks the params text for repeated members, then the
 * parsed params, and only then records the client in its slot. Cancel works on the connection's
 * map of unfinished requests under its mutex, and stop on the server's atomic flag.
 */
#include "wendro/server/methods.hpp"

#include <algorithm>
#include <chrono>
#include <span>
#include <thread>

#include <nlohmann/json.hpp>

#include "wendro/codec/codec.hpp"
#include "wendro/record/agent_status.hpp"
#include "wendro/server/rpc.hpp"

namespace wendro::server {

using nlohmann::json;

namespace {

// The instruction the plugin gives the agent for its status line. Only the
// excerpts that concern the status fields go out in the handshake.
constexpr std::string_view kStatusInstruction =
    "Finish every response with one compact JSON status line \u2014 the last line, nothing after it:\n"
    "\t`<sup>{\"state\":\"STATE\",\"focus\":\"current subgoal and why\",\"next\":\"next action\",\"carry\":[\"minimum fact "
    "or opaque reference needed after context loss\"],\"plan\":null,\"memories\":[]}</sup>`\n"
    "Use valid single-line JSON with exactly those fields. `carry` and `memories` may be empty and `next` is `null` "
    "when nothing remains to do. Put an active-memory ID such as `M2` in `memories` only when that entry materially "
    "affected this response or its chosen action. Never list entries merely because they were shown. Keep only "
    "information genuinely needed to resume. Never copy credentials or secret values into the report \u2014 retain "
    "only an opaque pointer, name, or location used to obtain them. Avoid generic text such as \"working\" or "
    "\"continuing\". STATE must be exactly one of:\n"
    "- `exploring` \u2014 still gathering context, reading code\n"
    "- `progressing` \u2014 actively making changes, or a background job you started is running: never poll it "
    "(`monitor list`, `ps`, `tail`, sleep, re-run, a variant, viewing its resource) and keep working on anything that "
    "does not need it (read or review code, write tests, prepare the next edit); only when nothing like that is left, "
    "reply with a short status and no tool call: its result arrives as your next user message\n"
    "- `blocked` \u2014 stuck, cannot proceed\n"
    "- `need_input` \u2014 asking the user a question and waiting on them\n"
    "- `done` \u2014 the user's task is fully complete\n"
    "\n"
    "`plan` is normally `null`. Set it to `\"request\"` once, alongside real work, only when the task clearly needs 3+ "
    "dependent outcomes or durable tracking. With an injected plan, use `\"phase_complete\"` alongside the next work "
    "batch only after the current outcome is evidenced, or `\"reassess\"` when evidence invalidates the remaining "
    "route. The external manager owns the plan; never emit a response only for planning: a plan request or update "
    "always rides on real work.\n"
    "Example: `<sup>{\"state\":\"progressing\",\"focus\":\"fixing tab handling in the fence parser\",\"next\":\"run "
    "the parser tests for the edited path\",\"carry\":[\"regression input is "
    "tests/fixtures/tabs.md\"],\"plan\":null,\"memories\":[\"M2\"]}</sup>`\n"
    "This line is read by the system and hidden from the user. Emit exactly one.";

// Cuts from the opening phrase up to the next line break, so the whole plan paragraph goes out
// without the example after it. The phrase must stay word for word in the instruction: if the
// search failed, `substr` would throw.
std::string plan_excerpt() {
  const std::string_view start = "`plan` is normally `null`.";
  auto from = kStatusInstruction.find(start);
  auto to = kStatusInstruction.find('\n', from);
  return std::string(kStatusInstruction.substr(from, to == std::string_view::npos ? std::string_view::npos : to - from));
}

// This excerpt ends in the middle of a line, so the length of the closing sentence is added to
// keep that sentence in. Both phrases must occur in the instruction, in this order.
std::string memories_excerpt() {
  const std::string_view start = "Put an active-memory ID such as `M2`";
  const std::string_view end = "Never list entries merely because they were shown.";
  auto from = kStatusInstruction.find(start);
  auto to = kStatusInstruction.find(end, from) + end.size();
  return std::string(kStatusInstruction.substr(from, to - from));
}

json build_handshake_result() {
  static const char* const kSubscribe[] = {"session.start", "prompt.submit", "request.before", "tool.before",
                                           "tool.after",    "turn.end",      "compact.before", "compact.after",
                                           "subagent.start", "subagent.end", "command",        "status",
                                           "judge",         "session.end"};
  json subscribe = json::array();
  json timeouts = json::object();
  for (const char* event : kSubscribe) {
    subscribe.push_back(event);
    // Twelve of the fourteen events start at 30; `compact.after` and `subagent.end` get no entry.
    // The assignments after the loop replace five of these values, so `turn.end` ends at 900 while
    // `status` stays at 30. Placed before the loop, they would be overwritten.
    if (std::string_view(event) != "compact.after" && std::string_view(event) != "subagent.end") timeouts[event] = 30;
  }
  timeouts["tool.before"] = 35;
  timeouts["tool.after"] = 300;
  timeouts["request.before"] = 300;
  timeouts["turn.end"] = 900;
  timeouts["command"] = 120;
  json result = json::object();
  result["protocol"] = 1;
  result["plugin"] = {{"name", "wendro"}, {"version", kServerVersion}};
  result["subscribe"] = std::move(subscribe);
  result["options"] = {{"returned_chars", 6000}};
  result["status_fields"] = json::array({
      json{{"name", "plan"}, {"instruction", plan_excerpt()}, {"default", nullptr}},
      json{{"name", "memories"}, {"instruction", memories_excerpt()}, {"default", json::array()}, {"example", json::array({"M2"})}},
  });
  result["commands"] = json::array({
      json{{"name", "learning"}, {"hint", "[list|show|delete|clear|evolution]"}, {"description", "Inspect and manage what Wendro learned"}},
      json{{"name", "board"}, {"hint", "[<board> [page <n> | <id>...]]"}, {"description", "Show the shared boards of this project"}},
      json{{"name", "protocol"}, {"hint", "[show|remove <id>...|clear|load <file>]"}, {"description", "Show and manage this session's working protocol"}},
  });
  result["timeouts"] = std::move(timeouts);
  return result;
}

struct InitializeParams {
  uint32_t protocol = 0;
  record::ProgramInfo host;
  std::map<std::string, std::vector<std::string>> events;
};

struct CancelParams {
  uint64_t id = 0;
};

}  // namespace
}  // namespace wendro::server

template <>
struct wendro::codec::Record<wendro::server::InitializeParams> {
  using T = wendro::server::InitializeParams;
  static constexpr std::string_view display = "InitializeParams";
  static constexpr auto fields = std::tuple{
      codec::required("protocol", &T::protocol),
      codec::required("host", &T::host),
      codec::required("events", &T::events),
  };
};

template <>
struct wendro::codec::Record<wendro::server::CancelParams> {
  using T = wendro::server::CancelParams;
  static constexpr std::string_view display = "CancelParams";
  static constexpr auto fields = std::tuple{codec::required("id", &T::id)};
};

namespace wendro::server {
namespace {

// Skips the value at `src`; true when it was an object one of whose `names`
// came twice, which is then `repeated`.
bool object_repeats(codec::Source& src, std::span<const std::string_view> names, std::string& repeated);

// The first member of the handshake's params, or of their `host`, that the
// text gives twice. A parsed value keeps one of them only, so the params as
// sent are walked; text the walk cannot follow is left to the reader.
std::optional<std::string> repeated_member(std::string_view params_text) {
  // `host` must stay at index 1, as in the record's field order: both walks below pick it by that
  // number, and `seen` has one flag for each name here.
  static constexpr std::string_view kParams[] = {"protocol", "host", "events"};
  static constexpr std::string_view kHost[] = {"name", "version"};
  // Empty when the caller passed no text or the request had no params; the check is then passed
  // over.
  if (params_text.empty()) return std::nullopt;
  codec::JsonText src(params_text, codec::client_text_options());
  auto kind = src.peek();
  if (!kind) return std::nullopt;
  std::string repeated;
  if (*kind == codec::Kind::Object) {
    if (!src.begin_object()) return std::nullopt;
    bool seen[3] = {};
    std::string scratch;
    std::string_view key;
    for (;;) {
      auto more = src.next_key(scratch, key);
      if (!more || !*more) return std::nullopt;
      auto at = std::find(std::begin(kParams), std::end(kParams), key);
      // Only listed names are tracked, so an unknown member may come twice. For
      // {"protocol":1,"protocol":2} the first key sets seen[0] and the second returns `protocol`.
      if (at != std::end(kParams)) {
        auto index = static_cast<std::size_t>(at - std::begin(kParams));
        if (seen[index]) return std::string(key);
        seen[index] = true;
        if (index == 1) {
          if (object_repeats(src, kHost, repeated)) return repeated;
          // `object_repeats` has already consumed the value of `host`; the skip below would act on
          // whatever follows it.
          continue;
        }
      }
      if (!src.skip_value()) return std::nullopt;
    }
  }
  if (*kind == codec::Kind::Array) {
    if (!src.begin_array()) return std::nullopt;
    // In an array the members go by position and cannot repeat, so only the second element,
    // `host`, is looked into and the others are skipped.
    for (std::size_t i = 0;; ++i) {
      auto more = src.next_element();
      if (!more || !*more) return std::nullopt;
      if (i == 1) {
        if (object_repeats(src, kHost, repeated)) return repeated;
      } else if (!src.skip_value()) {
        return std::nullopt;
      }
    }
  }
  return std::nullopt;
}

// False covers no repeat, a value that is not an object, and text that cannot be read. Without a
// failure the whole value is consumed, so the caller can go on after it; on true the source stops
// inside the object.
bool object_repeats(codec::Source& src, std::span<const std::string_view> names, std::string& repeated) {
  auto kind = src.peek();
  if (!kind) return false;
  if (*kind != codec::Kind::Object) {
    (void)src.skip_value();
    return false;
  }
  if (!src.begin_object()) return false;
  std::vector<bool> seen(names.size());
  std::string scratch;
  std::string_view key;
  for (;;) {
    auto more = src.next_key(scratch, key);
    if (!more) return false;
    if (!*more) break;
    auto at = std::find(names.begin(), names.end(), key);
    if (at != names.end()) {
      auto index = static_cast<std::size_t>(at - names.begin());
      if (seen[index]) {
        repeated = std::string(key);
        return true;
      }
      seen[index] = true;
    }
    if (!src.skip_value()) return false;
  }
  (void)src.end_object();
  return false;
}

// Only asks for the stop: the entry stays in the map for the request's own `run` to remove, and an
// id with no entry is passed over. The reader drops the empty outcome, as it does for any
// `at_read` method.
MethodOutcome cancel_request(const MethodCall& call) {
  auto id = codec::read_value<CancelParams>(call.params);
  if (!id) {
    report_problem("ignoring a cancel without a request id: " + id.error().to_string());
  } else {
    std::lock_guard lock(call.client.inflight_mutex);
    // `request_stop` runs the registered stop callbacks on this thread with the mutex still held,
    // so none of them may lock `inflight_mutex`.
    if (auto it = call.client.inflight.find(id->id); it != call.client.inflight.end()) it->second.request_stop();
  }
  return {};
}

std::shared_ptr<const MethodTable> build_method_table() {
  auto table = std::make_shared<MethodTable>();
  // Every request whose params name a session waits for the earlier requests
  // of that session, whatever its method.
  const auto ordered = [](auto run, bool before_next = false, bool wants_params_text = false) {
    return MethodEntry{.run = run,
                       .order_key = session_id_key,
                       .before_next = before_next,
                       .wants_params_text = wants_params_text};
  };
  // Later messages of the connection must find the client slot filled, hence `before_next`. The
  // params text is asked for because a repeated member no longer shows in the parsed params.
  table->add("initialize", ordered([](const MethodCall& call) {
               return handle_initialize(call.params, call.client, call.params_text);
             },
             /*before_next=*/true, /*wants_params_text=*/true));
  table->add("server.stop", ordered([](const MethodCall& call) { return handle_server_stop(call.params, call.server); }));
  table->add("server.version", ordered([](const MethodCall&) {
               return MethodOutcome::ok("{\"version\":\"" + std::string(kServerVersion) + "\"}");
             }));
  // It gets no order key and no task: queued behind its session, a cancel would run only after the
  // request it is meant to stop had ended.
  table->add("cancel", MethodEntry{.run = cancel_request, .at_read = true});
  // Every other method is a hook event; the event reader answers an unknown one.
  table->set_fallback(ordered([](const MethodCall& call) {
    return handle_hook_event(std::string(call.method), call.params, call.has_id, call.server, call.client, call.cancel,
                             call.deep_values);
  }));
  return table;
}

}  // namespace

// Built on the first call, with concurrent first calls waiting for it, and left unchanged
// afterwards, so threads can look methods up without a lock.
std::shared_ptr<const MethodTable> hook_server_methods() {
  static const std::shared_ptr<const MethodTable> table = build_method_table();
  return table;
}

const std::string& handshake_result() {
  static const std::string result = build_handshake_result().dump();
  return result;
}

// Each check returns -32602 before the slot is written, so a refused handshake leaves what an
// earlier one stored, while a later accepted one replaces it. Protocol 2, for example, can be read
// but fails the version check.
MethodOutcome handle_initialize(const json& params, ClientState& client, std::string_view params_text) {
  if (auto repeated = repeated_member(params_text))
    return MethodOutcome::failed(-32602, "invalid params for initialize: duplicate field `" + *repeated + "`");
  auto read = codec::read_value<InitializeParams>(params);
  if (!read) return MethodOutcome::failed(-32602, "invalid params for initialize: " + read.error().to_string());
  if (read->protocol != 1)
    return MethodOutcome::failed(-32602, "unsupported protocol version " + std::to_string(read->protocol) +
                                             ": this Wendro speaks version 1");
  {
    std::lock_guard lock(client.slot_mutex);
    client.client_slot = HandshakeClient{std::move(read->host.name), std::move(read->host.version), std::move(read->events)};
  }
  return MethodOutcome::ok(handshake_result());
}

// Without `only_if_alone` the stop is unconditional, and a flag that is absent or not a boolean
// counts as false. With it, the server keeps running if at least two clients are counted or the
// requester has this server's version: a count of 1 and another version stop it, a count of 1 and
// the same version do not. A stop already under way is reported as true whatever the params say.
MethodOutcome handle_server_stop(const json& params, const std::shared_ptr<ServerState>& server) {
  bool only_if_alone = false;
  bool same_version = false;
  if (params.is_object()) {
    auto alone = params.find("only_if_alone");
    only_if_alone = alone != params.end() && alone->is_boolean() && alone->get<bool>();
    auto version = params.find("requester_version");
    same_version = version != params.end() && version->is_string() && version->get<std::string>() == kServerVersion;
  }
  bool already = server->stopping.load();
  bool stopping = already || !(only_if_alone && (server->client_counter.load() >= 2 || same_version));
  // `exchange` lets exactly one of several concurrent callers start the thread; the others still
  // answer true.
  if (stopping && !server->stopping.exchange(true)) {
    // The answer is returned at once and the stop raised 200 ms later, which leaves time for the
    // answer to be written. The thread is detached, so it holds its own `shared_ptr` to keep the
    // state alive through the sleep.
    std::thread([server] {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      server->stop.raise();
    }).detach();
  }
  return MethodOutcome::ok(stopping ? "{\"stopping\":true}" : "{\"stopping\":false}");
}

}  // namespace wendro::server
