// The `memory` tool on the MCP server: its descriptor, the claim of the
// session that the hook server announced for a call, and the call itself.
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "wendro/config/folders.hpp"
#include "wendro/core/files.hpp"
#include "wendro/core/log.hpp"
#include "wendro/core/utf8.hpp"
#include "wendro/mcp/memory_calls.hpp"
#include "wendro/mcp/tools.hpp"
#include "wendro/memory/tool.hpp"

namespace wendro::mcp {

namespace fs = std::filesystem;

namespace {

// The actions and parameters named in backticks here are those that memory_tool_schema declares,
// so a renamed one has to change in both places.
constexpr std::string_view kMemoryDescription =
    "Memory for this project, kept between sessions, and the working protocol of this session. `search` finds what "
    "is already known: notes stored with this tool, lessons learned from past sessions, and the project's docs under "
    ".box/. Search before you decide something the project may have decided already. `show` returns one entry in "
    "full. `store` keeps one fact, decision or preference; `scope` says where it holds. Use scope `session` for a "
    "rule or working agreement of this session: one the user set, or one you settled on and must keep following. "
    "Session notes are shown to you in every request until the session ends, so write each as one short line and put "
    "longer detail in a file whose path the note names. Search first; when the new note replaces an older note, pass "
    "the older id in `supersedes`. Do not store what the code or the Git history already records. `delete` removes "
    "a note stored with this tool. Lessons are read-only here.";

// In nanoseconds, the unit that `now` is cast to in claim_announced_session: 1,800,000,000,000 ns
// is 1,800 s, or 30 minutes.
constexpr unsigned __int128 kAnnouncementLife = 1'800'000'000'000ULL;

// A session id is handed to the memory store only as one short plain line.
bool usable_session_id(std::string_view id) {
  // The limit counts bytes, not characters, so 100 two-byte letters just fit. Validity is tested
  // before the text is split into scalars below.
  if (id.empty() || id.size() > 200 || !utf8::valid(id)) return false;
  // Refuses the control characters, tab and line feed among them, DEL, the C1 range, and the
  // Unicode line and paragraph separators, which would also break the line.
  for (char32_t c : utf8::to_scalars(id))
    if (c < 0x20 || c == 0x7F || (c >= 0x80 && c < 0xA0) || c == 0x2028 || c == 0x2029) return false;
  return true;
}

// Reads a decimal number with at most one leading plus sign. Empty text, any other character or a
// value beyond 128 bits gives none, so the caller skips that file instead of failing.
std::optional<unsigned __int128> parse_stamp(std::string_view digits) {
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  unsigned __int128 value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    unsigned __int128 next = value * 10 + static_cast<unsigned>(c - '0');
    // Unsigned arithmetic wraps on overflow, and a wrapped result no longer divides back to the
    // earlier value. Without overflow it does: 17 and the digit 5 give 175, and 175 / 10 is 17.
    if (next / 10 != value) return std::nullopt;
    value = next;
  }
  return value;
}

}  // namespace

Result<fs::path> resolve_memory_calls_dir() {
  auto data = config::data_dir_path();
  if (!data) return fail(std::move(data.error()));
  return *data / "memory-calls";
}

Result<std::optional<std::string>> claim_announced_session(const memory::MemoryParams& params) {
  // The key comes from the parameters alone, so calls with equal parameters look for the same
  // files, and each claim uses up one of them.
  const std::string key = memory::serialize_memory_params(params);
  auto folder = resolve_memory_calls_dir();
  if (!folder) return fail(std::move(folder.error()));
  auto since = std::chrono::system_clock::now().time_since_epoch();
  // A negative count would turn into a huge number in the unsigned cast below and make every age
  // wrong.
  if (since.count() < 0) return fail("The system clock is before 1970");
  const unsigned __int128 now =
      static_cast<unsigned __int128>(std::chrono::duration_cast<std::chrono::nanoseconds>(since).count());
  if (auto r = check_memory_call_key(key); !r) return fail(std::move(r.error()));

  struct Candidate {
    unsigned __int128 stamp;
    std::string name;
  };
  std::vector<Candidate> candidates;
  std::error_code ec;
  fs::directory_iterator it(*folder, ec);
  if (ec) {
    // A missing folder means that nothing has been announced, which is a normal answer and not a
    // failure.
    if (ec == std::errc::no_such_file_or_directory) return std::optional<std::string>{};
    return fail(Error(ec.message()).context(fmt::format("Could not read {}", folder->string())));
  }
  // The dash ends the key, so the key `ab` does not match a file of the key `abc`.
  const std::string prefix = key + "-";
  // A failed increment makes the iterator equal to the end, so the loop simply stops; the check of
  // `ec` after it tells a failure from a complete listing.
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (!utf8::valid(name) || !name.starts_with(prefix)) continue;
    std::string_view rest = std::string_view(name).substr(prefix.size());
    // The stamp runs to the next dash, or to the end of the name when there is none: after the
    // prefix, both `1700-42` and `1700` give 1700.
    auto stamp = parse_stamp(rest.substr(0, rest.find('-')));
    if (!stamp) continue;
    // Subtracts the smaller from the larger, since an unsigned difference cannot go below zero. A
    // stamp slightly ahead of this clock is therefore accepted within the same limit as an old
    // one.
    unsigned __int128 gap = *stamp > now ? *stamp - now : now - *stamp;
    if (gap > kAnnouncementLife) continue;
    // `rest` is a view into `name` and must not be used after this move.
    candidates.push_back({*stamp, std::move(name)});
  }
  if (ec) return fail(Error(ec.message()).context(fmt::format("Could not read {}", folder->string())));
  // Newest first. Equal stamps are ordered by name, because a directory listing has no fixed
  // order.
  std::sort(candidates.begin(), candidates.end(), [](const Candidate& a, const Candidate& b) {
    return a.stamp != b.stamp ? a.stamp > b.stamp : a.name > b.name;
  });
  for (const auto& candidate : candidates) {
    const fs::path path = *folder / candidate.name;
    auto text = files::read_file(path);
    if (!text) {
      // A file that vanished since the listing is passed over for the next candidate.
      if (!fs::exists(path, ec)) continue;
      return fail(std::move(text.error()).context(fmt::format("Could not read {}", path.string())));
    }
    if (!utf8::valid(*text))
      return fail(Error("stream did not contain valid UTF-8").context(fmt::format("Could not read {}", path.string())));
    // The final newline marks a fully written file. One without it is left in place, as its id may
    // be cut short.
    if (text->empty() || text->back() != '\n') continue;
    // The removal decides who owns the announcement: several servers may have read the file, but
    // only the one whose remove returns true uses its id. The text has to be read before this, as
    // it is gone afterwards.
    if (!fs::remove(path, ec)) {
      if (!ec) continue;  // gone already: another server claimed it
      return fail(Error(ec.message()).context(fmt::format("Could not remove {}", path.string())));
    }
    text->pop_back();
    return std::optional<std::string>{std::move(*text)};
  }
  return std::optional<std::string>{};
}

nlohmann::json memory_tool_schema() {
  using J = nlohmann::json;
  // The bounds given in the descriptions are separate literals from the schema's own: `maxItems`
  // and the 5 passed to the format call have to change together.
  J properties = {
      {"action",
       {{"type", "string"},
        {"enum", {"search", "show", "store", "delete"}},
        {"description", "search: find entries. show: one entry in full. store: keep a note. delete: remove a note."}}},
      {"query",
       {{"type", "array"},
        {"items", {{"type", "string"}}},
        {"minItems", 1},
        {"maxItems", 5},
        {"description",
         fmt::format("[search] What to look for, in plain words: a list of 1 to {} texts, such as [\"deploy steps\"]. "
                     "Several related texts give wider coverage; put an exact name or error text in as its own item.",
                     5)}}},
      {"id", {{"type", "string"}, {"description", "[show, delete] The id of an entry, as a search shows it."}}},
      {"content",
       {{"type", "string"},
        {"description",
         "[store] The note: one fact, decision or preference, written so it is understood without this "
         "conversation."}}},
      {"title", {{"type", "string"}, {"description", "[store] A short title."}}},
      {"tags",
       {{"type", "array"}, {"items", {{"type", "string"}}}, {"description", "[store] Words to find the note by."}}},
      {"scope",
       {{"type", "string"},
        {"enum", {"session", "project", "global"}},
        {"description",
         fmt::format("[store] Where the note holds. `project` (default): later sessions in this project. `global`: "
                     "every project, such as a preference of the user. `session`: this session only; shown to you in "
                     "every request, at most {} characters a note and {} in all.",
                     200, 2000)}}},
      {"supersedes",
       {{"type", "array"},
        {"items", {{"type", "string"}}},
        {"description", "[store] Ids of older notes this note replaces. They are deleted."}}},
      {"limit",
       {{"type", "integer"},
        {"minimum", 1},
        {"maximum", 10},
        {"description", "[search] The most notes, lessons and doc passages to return, each."}}},
  };
  // Only `action` is required, since the other parameters depend on it; the bracketed word in each
  // description names the action it belongs to.
  return J{{"type", "object"}, {"properties", std::move(properties)}, {"required", {"action"}}};
}

nlohmann::json memory_tool_descriptor() {
  return tool_descriptor("memory", {"Memory", false, true, false, false}, kMemoryDescription, memory_tool_schema());
}

// Unreadable parameters and a failed binding end the call as RPC errors, before any announcement
// is used up. A failure inside the tool comes back as a normal result with its error mark set.
RpcOutcome run_memory_tool_call(std::string_view arguments, const McpServer& server, const RequestContext& context) {
  auto params = memory::read_memory_params_text(arguments);
  if (!params) return tl::unexpected(unreadable_params(params.error()));
  auto binding = bind_client_session(server, context);
  if (!binding) return tl::unexpected(binding.error());
  std::optional<std::string> claimed;
  // Claimed even when the binding already has a session id, so the announcement does not stay
  // behind for a later call with equal parameters. A failed claim is only logged, and the call
  // goes on. It must precede the move of `params` below.
  if (auto claim = claim_announced_session(*params); !claim)
    log::debug("Could not claim the announced session of a memory call: {}", claim.error().to_string());
  else
    claimed = std::move(*claim);
  // The binding's own id wins over the claimed one; either must pass the check that follows.
  std::optional<std::string> session = binding->session_id ? binding->session_id : claimed;
  if (session && !usable_session_id(*session)) {
    log::debug("the session id of a memory call is not one plain line of at most 200 bytes; the call goes on "
               "without a session");
    session.reset();
  }
  memory::MemoryContext memory_context{binding->role, binding->project, binding->workdir, session};
  auto result = memory::run_memory_tool(memory_context, std::move(*params));
  return text_tool_result(result.is_error, result.text);
}

}  // namespace wendro::mcp
