#include "wendro/server/methods.hpp"

#include <chrono>
#include <thread>

#include <nlohmann/json.hpp>

#include "wendro/codec/codec.hpp"
#include "wendro/record/agent_status.hpp"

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

std::string plan_excerpt() {
  const std::string_view start = "`plan` is normally `null`.";
  auto from = kStatusInstruction.find(start);
  auto to = kStatusInstruction.find('\n', from);
  return std::string(kStatusInstruction.substr(from, to == std::string_view::npos ? std::string_view::npos : to - from));
}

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

namespace wendro::server {
namespace {
}  // namespace

const json& handshake_result() {
  static const json result = build_handshake_result();
  return result;
}

MethodOutcome handle_initialize(const json& params, ClientState& client) {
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
  if (stopping && !server->stopping.exchange(true)) {
    std::thread([server] {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      server->stop.raise();
    }).detach();
  }
  return MethodOutcome::ok(json{{"stopping", stopping}});
}

}  // namespace wendro::server
