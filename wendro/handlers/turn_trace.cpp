/*
 * Turns the session's messages into a flat list of typed events and hands it to the turn-scoring
 * worker on a detached thread. build_turn_trace drives it: build_trace_events walks the messages,
 * the classify functions read tool calls and results, and wire_trace_event converts each event
 * just before scoring. A trace that is not empty starts with a user turn. The length of the last
 * trace per session name is kept in a map shared between threads, which is touched only under its
 * mutex.
 */
#include "wendro/handlers/turn_trace.hpp"

#include <array>
#include <locale>
#include <mutex>
#include <thread>

#include "lumolib/llm/reference_models.hpp"
#include "lumolib/llm/text_helpers.hpp"
#include "wendro/core/background_jobs.hpp"
#include "wendro/core/detached_threads.hpp"
#include "wendro/core/utf8.hpp"
#include "wendro/pellomar/client.hpp"
#include "wendro/pellomar/trace.hpp"
#include "wendro/session/context.hpp"
#include "wendro/session/continuation_text.hpp"
#include "wendro/session/request_queries.hpp"

namespace wendro::handlers {

// The hand-over to the turn-scoring worker. (In a namespace of its own, so
// that another file's helper of the same name cannot collide with it in a
// unity build.)
namespace trace_seams {
// The worker's wire form of one event of the turn end's trace.
pellomar::TraceEvent wire_trace_event(const TraceEvent& e) {
  pellomar::TraceEvent out;
  switch (e.kind) {
    case TraceEvent::Kind::user_turn: out.kind = pellomar::TraceKind::user_turn; break;
    case TraceEvent::Kind::assistant: out.kind = pellomar::TraceKind::assistant; break;
    case TraceEvent::Kind::thinking: out.kind = pellomar::TraceKind::thinking; break;
    case TraceEvent::Kind::tool_call: out.kind = pellomar::TraceKind::tool_call; break;
    case TraceEvent::Kind::tool_result: out.kind = pellomar::TraceKind::tool_result; break;
    case TraceEvent::Kind::harness: out.kind = pellomar::TraceKind::harness; break;
  }
  out.text = e.text;
  out.tool = e.tool;
  // The cast carries the bare number over, so TraceOp and pellomar::ToolOp must number their
  // operations alike; the status cast below relies on the same.
  out.op = static_cast<pellomar::ToolOp>(e.op);
  out.path = e.path;
  // With the replace handler, invalid UTF-8 in the arguments becomes replacement characters; the
  // default handler would throw and lose the whole trace.
  if (e.kind == TraceEvent::Kind::tool_call) out.args = nlohmann::json(e.args).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  out.status = static_cast<pellomar::ToolStatus>(e.status);
  out.raw_len = e.raw_len;
  if (e.parsed.tests) out.parsed.tests = pellomar::Tests{e.parsed.tests->passed, e.parsed.tests->failed, e.parsed.tests->errors};
  out.parsed.traceback = e.parsed.traceback;
  out.parsed.exception = e.parsed.exception;
  out.parsed.script_ok = e.parsed.script_ok;
  out.event = e.event;
  if (e.kind == TraceEvent::Kind::harness) out.detail = e.detail.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  return out;
}

// Scores one trace with the machine's turn-scoring worker.
void score_turn_pellomar(const config::LoadedConfig& config, const std::string& /*session_name*/,
                         const std::vector<TraceEvent>& events, const std::string& session_id) {
  std::vector<pellomar::TraceEvent> wire;
  wire.reserve(events.size());
  for (const TraceEvent& e : events) wire.push_back(wire_trace_event(e));
  pellomar::score_turn_pellomar(session_id, wire, config.pellomar.model);
}
}  // namespace trace_seams

namespace {

// The limit handed to clip_middle for event texts. Harness events keep their full text in detail
// instead.
constexpr std::size_t kTraceTextChars = 4000;

// Guards turn_end_map, which build_turn_trace writes and last_trace_length reads.
std::mutex turn_end_map_mutex;
std::map<std::string, std::size_t, std::less<>> turn_end_map;

struct TraceToolClass {
  std::string_view name;
  TraceOp op;
};

// Names are compared exactly, case included, which is why both "read" and "Read" are listed. An
// operation of run is only a first answer: classify_trace_call refines it when the call carries a
// command.
constexpr std::array<TraceToolClass, 39> kTraceTools{{
    {"read", TraceOp::read},          {"Read", TraceOp::read},
    {"cat", TraceOp::read},           {"open", TraceOp::read},
    {"view", TraceOp::read},          {"read_file", TraceOp::read},
    {"NotebookRead", TraceOp::read},  {"edit", TraceOp::edit},
    {"Edit", TraceOp::edit},          {"str_replace", TraceOp::edit},
    {"str_replace_editor", TraceOp::edit}, {"apply_patch", TraceOp::edit},
    {"MultiEdit", TraceOp::edit},     {"NotebookEdit", TraceOp::edit},
    {"write", TraceOp::write},        {"Write", TraceOp::write},
    {"create", TraceOp::write},       {"create_file", TraceOp::write},
    {"bash", TraceOp::run},           {"Bash", TraceOp::run},
    {"shell", TraceOp::run},          {"run_terminal_cmd", TraceOp::run},
    {"execute", TraceOp::run},        {"python", TraceOp::run},
    {"grep", TraceOp::search},        {"Grep", TraceOp::search},
    {"Glob", TraceOp::search},        {"glob", TraceOp::search},
    {"search", TraceOp::search},      {"search_dir", TraceOp::search},
    {"search_file", TraceOp::search}, {"find_file", TraceOp::search},
    {"codebase_search", TraceOp::search}, {"list_dir", TraceOp::search},
    {"LS", TraceOp::search},          {"WebFetch", TraceOp::external},
    {"WebSearch", TraceOp::external}, {"web_search", TraceOp::external},
    {"fetch", TraceOp::external},
}};

// A trailing blank is part of the entry: "az " needs something after the name, so a command ending
// in "az" does not match. The gh entries matter when gh is not the first word, since
// classify_run_command has already answered git for a command that starts with it.
constexpr std::array<std::string_view, 24> kTraceExternalCommands{
    "curl",   "wget",   "ssh",     "scp",        "rsync",   "npm publish", "cargo publish", "pip upload",
    "twine",  "docker push", "kubectl", "terraform", "aws ", "gcloud ",    "az ",           "vercel",
    "netlify", "fly deploy", "heroku", "wrangler", "gh pr ", "gh release", "gh repo",       "gh api"};

bool trace_ascii_word(unsigned char c) { return std::isalnum(c) != 0 || c == '_'; }

bool trace_ascii_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

bool names_external_command(std::string_view command) {
  const std::u32string text = utf8::to_scalars(command);
  for (std::string_view entry : kTraceExternalCommands) {
    const std::u32string word = utf8::to_scalars(entry);
    // A hit that fails the whole-word test does not end the search; it goes on one character
    // later, so a proper use further along still counts.
    for (std::size_t at = text.find(word); at != std::u32string::npos; at = text.find(word, at + 1))
      if (pellomar::is_whole_word_at(word, text, at)) return true;
  }
  return false;
}

// Only the leading word can make a command git. "git status" gives git, "github x" does not
// because no space follows the first three letters, and a bare "git" has nothing after it and
// falls through. "cd app && git push" is not git either and ends as run.
TraceOp classify_run_command(std::string_view command) {
  std::size_t start = 0;
  while (start < command.size() && trace_ascii_space(command[start])) ++start;
  const std::string_view rest = command.substr(start);
  for (std::string_view word : {std::string_view("git"), std::string_view("gh")}) {
    if (rest.size() > word.size() && rest.substr(0, word.size()) == word && trace_ascii_space(rest[word.size()])) {
      const std::string_view after = rest.substr(word.size());
      if (after.find_first_not_of(" \t\n\r\f\v") != std::string_view::npos) return TraceOp::git;
    }
  }
  return names_external_command(command) ? TraceOp::external : TraceOp::run;
}

// A key whose value is null counts as absent.
bool present(const nlohmann::json& args, const char* key) {
  return args.is_object() && args.contains(key) && !args.at(key).is_null();
}

// A command settles the matter alone: "create" is a write, any other value an edit. Without one,
// the edit keys are tested before the content keys, so arguments with both old_str and content are
// an edit.
TraceOp classify_text_edit(const nlohmann::json& args, const std::optional<std::string>& command) {
  if (command) return *command == "create" ? TraceOp::write : TraceOp::edit;
  for (const char* key : {"edits", "old_str", "old_text"})
    if (present(args, key)) return TraceOp::edit;
  if (present(args, "file_text") || present(args, "content")) return TraceOp::write;
  return TraceOp::edit;
}

bool trace_identifier_char(char32_t c) {
  if (c < 0x80) return trace_ascii_word(static_cast<unsigned char>(c));
  // Built once on first use and kept for the life of the process. std::locale throws when the
  // system does not have the named locale, and the null pointer records that.
  static const std::locale* unicode = [] () -> const std::locale* {
    try {
      return new std::locale("C.UTF-8");
    } catch (...) {
      return nullptr;
    }
  }();
  // Without the locale every character beyond ASCII counts as part of an identifier, so names in
  // other scripts are not cut short.
  if (!unicode) return true;
  return std::use_facet<std::ctype<wchar_t>>(*unicode).is(std::ctype_base::alnum, static_cast<wchar_t>(c));
}

// Looks at the identifier each line begins with and keeps the last one that fits, so in a chain of
// exceptions the final one is reported. "ValueError: bad" gives ValueError; a bare "Error: bad"
// gives nothing, as the name must be longer than the ending, and an indented line gives nothing
// because its identifier is empty.
std::optional<std::string> exception_of(std::string_view text) {
  std::optional<std::string> found;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    const std::u32string line = utf8::to_scalars(text.substr(start, end - start));
    std::size_t n = 0;
    while (n < line.size() && trace_identifier_char(line[n])) ++n;
    const std::string ident = utf8::encode(std::u32string_view(line).substr(0, n));
    for (std::string_view ending : {std::string_view("Error"), std::string_view("Exception")}) {
      if (ident.size() > ending.size() && ident.ends_with(ending)) found = ident;
    }
    start = end + 1;
  }
  return found;
}

TraceEvent trace_text_event(TraceEvent::Kind kind, std::string_view text) {
  TraceEvent event;
  event.kind = kind;
  event.text = lumolib::llm::clip_middle(text, kTraceTextChars);
  return event;
}

TraceEvent trace_harness_event(std::string event_name, std::string_view kind, std::string_view text) {
  TraceEvent event;
  event.kind = TraceEvent::Kind::harness;
  event.event = std::move(event_name);
  event.detail = {{"kind", kind}, {"text", text}};
  return event;
}

}  // namespace

std::string_view trace_op_name(TraceOp op) {
  // Indexed by the enum's numeric value, so the order here must follow TraceOp.
  static constexpr std::array<std::string_view, 8> names{"read", "edit",   "write",    "run",
                                                         "search", "git", "external", "other"};
  return names[static_cast<std::size_t>(op)];
}

std::string_view trace_status_name(TraceStatus status) {
  static constexpr std::array<std::string_view, 4> names{"ok", "error", "denied", "interrupted"};
  return names[static_cast<std::size_t>(status)];
}

// Reads a call with its name and arguments either inside a "function" object or directly on the
// call. Without a string name there is no event; unreadable arguments still give one, with an
// empty argument object.
std::optional<TraceEvent> classify_trace_call(const nlohmann::json& call) {
  if (!call.is_object()) return std::nullopt;
  const nlohmann::json* function = call.contains("function") && call.at("function").is_object() ? &call.at("function")
                                                                                                  : nullptr;
  const nlohmann::json* name_member = nullptr;
  if (function && function->contains("name")) {
    name_member = &function->at("name");
  } else if (call.contains("name")) {
    name_member = &call.at("name");
  }
  if (!name_member || !name_member->is_string()) return std::nullopt;
  const std::string name = name_member->get<std::string>();

  nlohmann::json args;
  if (function && function->contains("arguments")) {
    args = function->at("arguments");
  } else if (call.contains("arguments")) {
    args = call.at("arguments");
  } else if (call.contains("input")) {
    args = call.at("input");
  }
  // Arguments may arrive as JSON in a string. Parsing with exceptions off gives a discarded value
  // on bad input, which the next two lines turn into an empty object, as they do arrays and
  // numbers, so the key lookups below always work on an object.
  if (args.is_string()) args = nlohmann::json::parse(args.get<std::string>(), nullptr, false);
  if (args.is_discarded()) args = nullptr;
  if (!args.is_object()) args = nlohmann::json::object();

  std::optional<std::string> command;
  // The first key present decides: a "command" that is not a string ends the search, and "cmd" is
  // not consulted.
  for (const char* key : {"command", "cmd"}) {
    if (args.contains(key)) {
      if (args.at(key).is_string()) command = args.at(key).get<std::string>();
      break;
    }
  }

  TraceOp op = TraceOp::other;
  bool path_allowed = true;
  if (name == "batch_edit") {
    op = TraceOp::edit;
  } else if (name == "text_edit") {
    op = classify_text_edit(args, command);
  } else if (name == "view") {
    // A view that carries "content" is a search, and its path is left out of the event.
    op = args.contains("content") ? TraceOp::search : TraceOp::read;
    path_allowed = op == TraceOp::read;
  } else {
    auto found = std::find_if(kTraceTools.begin(), kTraceTools.end(),
                              [&](const TraceToolClass& entry) { return entry.name == name; });
    if (found != kTraceTools.end()) {
      op = found->op;
      // Needs a command text to look at; a run tool without one stays run.
      if (op == TraceOp::run && command && !command->empty()) op = classify_run_command(*command);
    } else if (name.size() > 4 && name.starts_with("mcp__")) {
      op = TraceOp::external;
    }
  }
  // The command was already read above for the classification, so it can be renamed now. The
  // previews further down are taken after this, so the event shows "mode" where the call had
  // "command".
  if (name == "text_edit" && args.contains("command")) {
    args["mode"] = args.at("command");
    args.erase("command");
  }

  TraceEvent event;
  event.kind = TraceEvent::Kind::tool_call;
  event.tool = name;
  event.op = op;
  if (path_allowed && (op == TraceOp::read || op == TraceOp::edit || op == TraceOp::write)) {
    for (const char* key : {"path", "file_path"}) {
      if (args.contains(key)) {
        if (args.at(key).is_string()) event.path = args.at(key).get<std::string>();
        break;
      }
    }
  }
  auto next = args.cbegin();
  while (auto preview = lumolib::llm::first_json_entry_preview(next, args.cend()))
    event.args.emplace(preview->first, preview->second.get<std::string>());
  return event;
}

// Derives the status from the wording alone. Interruption is tested first and, for one phrase,
// anywhere in the text, so "Error: interrupted by user" is interrupted and not an error. The
// denied and error words count only at the start, after leading blanks and in either case. Other
// text leaves the status at its default.
TraceEvent classify_trace_result(const std::string& text) {
  TraceEvent event;
  event.kind = TraceEvent::Kind::tool_result;
  std::size_t start = 0;
  while (start < text.size() && trace_ascii_space(text[start])) ++start;
  const std::string lowered = lumolib::llm::ascii_lowercase(std::string_view(text).substr(start));
  if (lowered.starts_with("[request interrupted") || lowered.find("interrupted by user") != std::string::npos) {
    event.status = TraceStatus::interrupted;
  } else if (lowered.starts_with("blocked") || lowered.starts_with("denied") ||
             lowered.starts_with("permission denied")) {
    event.status = TraceStatus::denied;
  } else if (lowered.starts_with("error")) {
    event.status = TraceStatus::error;
  }
  // The exception, the test counts and the markers are read from the full text, so they are found
  // even in a part that clipping removes.
  event.parsed.exception = exception_of(text);
  TraceTests tests{.passed = pellomar::sum_numbers_before_words(text, {" passed"}),
                   .failed = pellomar::sum_numbers_before_words(text, {" failed"}),
                   .errors = pellomar::sum_numbers_before_words(text, {" errors", " error"})};
  // Three zero sums leave tests unset, so the worker gets counts only when at least one of them is
  // not zero.
  if (tests.passed + tests.failed + tests.errors != 0) event.parsed.tests = tests;
  event.parsed.traceback = text.find("Traceback (most recent call last)") != std::string::npos;
  event.parsed.script_ok = text.find("Script completed successfully") != std::string::npos;
  // Measured before clipping: a result of 10,000 characters keeps raw_len 10000 although its text
  // is cut to the limit.
  event.raw_len = utf8::count_scalars(text);
  event.text = lumolib::llm::clip_middle(text, kTraceTextChars);
  return event;
}

// Within one assistant message the order is thinking, then text, then tool calls. Blank thinking
// and text add no event, and calls that cannot be classified are skipped.
std::vector<TraceEvent> build_trace_events(const std::vector<record::Message>& messages) {
  std::vector<TraceEvent> events;
  for (const record::Message& message : messages) {
    if (message.role == "assistant") {
      if (auto thinking = session::json_text_content(message); thinking && !utf8::is_blank(*thinking))
        events.push_back(trace_text_event(TraceEvent::Kind::thinking, *thinking));
      if (!utf8::is_blank(message.content)) events.push_back(trace_text_event(TraceEvent::Kind::assistant, message.content));
      if (message.tool_calls && message.tool_calls->get().is_array()) {
        for (const nlohmann::json& call : message.tool_calls->get())
          if (auto event = classify_trace_call(call)) events.push_back(std::move(*event));
      }
    } else if (message.role == "user") {
      if (session::is_user_request_message(message)) {
        events.push_back(trace_text_event(TraceEvent::Kind::user_turn, message.content));
      } else if (auto request = session::continuation_request_text(message.content)) {
        // When a continuation opens the messages, its request stands in as the user turn.
        // Otherwise the trim at the end would find no user turn there and drop the events that
        // follow.
        if (events.empty()) events.push_back(trace_text_event(TraceEvent::Kind::user_turn, *request));
        events.push_back(trace_harness_event("compaction", "continuation", *request));
      } else if (!utf8::is_blank(message.content)) {
        const std::string_view opened = utf8::trim_space_start(message.content);
        // Text that opens with one of these two tags is marked as coming from the gate; other
        // user-role text that is neither a request nor a continuation is marked as injected.
        const bool gate = opened.starts_with("<pay-attention>") || opened.starts_with("<recall>");
        events.push_back(trace_harness_event("steer", gate ? "gate" : "injected", message.content));
      }
    } else if (message.role == "tool") {
      events.push_back(classify_trace_result(message.content));
    }
  }
  // Whatever precedes the first user turn is removed. If there is none, first is the end and the
  // result is empty, which build_turn_trace takes as nothing to score.
  auto first = std::find_if(events.begin(), events.end(),
                            [](const TraceEvent& e) { return e.kind == TraceEvent::Kind::user_turn; });
  events.erase(events.begin(), first);
  return events;
}

void build_turn_trace(session::LiveSession& session, const config::LoadedConfig& config,
                      const std::string& session_name) {
  std::vector<TraceEvent> events = build_trace_events(session.data.messages);
  // Leaves the map alone, so last_trace_length still gives the length of the session's previous
  // trace.
  if (events.empty()) return;
  {
    std::lock_guard lock(turn_end_map_mutex);
    // The size has to be read here and below, before the events are moved into the thread's
    // closure.
    turn_end_map.insert_or_assign(session_name, events.size());
  }
  pellomar::note_trace_length(session_name, events.size());
  std::shared_ptr<BackgroundJobs::Guard> guard = BackgroundJobs::instance().count(session.id, "the turn's scoring");
  // The thread can outlive this call, so it owns copies of the configuration, name and id, and
  // takes the events over. The guard travels in the closure and so lives as long as the job does.
  // The stop token is not looked at: once started, the scoring gets no stop request from here.
  detached_threads::start(
      [config, session_name, events = std::move(events), id = session.id, guard = std::move(guard)](std::stop_token) {
        session::SessionIdScope scope(id);
        trace_seams::score_turn_pellomar(config, session_name, events, id);
      });
}

// Gives nullopt for a session name that has had no trace with events in this process.
std::optional<std::size_t> last_trace_length(const std::string& session_name) {
  std::lock_guard lock(turn_end_map_mutex);
  auto found = turn_end_map.find(session_name);
  if (found == turn_end_map.end()) return std::nullopt;
  return found->second;
}

}  // namespace wendro::handlers
