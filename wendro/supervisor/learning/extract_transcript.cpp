/*
 * Picks out the messages worth showing, renders each as a labelled entry and joins the entries
 * that fit the token budget in session order. The label number is the position in the full list,
 * so skipped messages leave gaps in the numbering. transcript_shows looks for the same label
 * prefix that render_transcript_entry writes, so the two must change together. Nothing is kept
 * between calls.
 */
#include "wendro/supervisor/learning/extract_transcript.hpp"

#include <set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "wendro/core/utf8.hpp"
#include "wendro/session/request_queries.hpp"
#include "wendro/tokens/token_counter.hpp"

namespace wendro::supervisor::learning {

namespace {

// The pass over the newest entries stops at 24,000 tokens, which leaves at least 8,000 of the
// 32,000 for entries from the start of the session.
constexpr std::uint64_t kTranscriptBudget = 32'000;
constexpr std::uint64_t kNewestBudget = 24'000;

// The reasoning text of an assistant message: a string, or the first of an
// object's "content", "reasoning", "thinking" strings that is not blank.
std::optional<std::string> transcript_reasoning_text(const record::Message& message) {
  if (!message.thinking) return std::nullopt;
  const nlohmann::json& value = message.thinking->get();
  auto usable = [](const nlohmann::json& text) -> std::optional<std::string> {
    if (!text.is_string()) return std::nullopt;
    std::string trimmed(utf8::trim_space(text.get_ref<const std::string&>()));
    if (trimmed.empty()) return std::nullopt;
    return trimmed;
  };
  if (value.is_string()) return usable(value);
  if (!value.is_object()) return std::nullopt;
  for (const char* key : {"content", "reasoning", "thinking"}) {
    if (auto it = value.find(key); it != value.end())
      if (auto text = usable(*it)) return text;
  }
  return std::nullopt;
}

std::string clipped(std::string_view text, std::size_t limit) { return clip_middle_bytes(utf8::trim_space(text), limit); }

// The entry text of one message without its blank line; empty for none.
std::string render_transcript_entry(const record::Message& message, std::uint64_t n) {
  if (message.role == "user") return fmt::format("[M{} USER]: {}", n, clipped(message.content, 2000));
  if (message.role == "tool") {
    // Either field alone is enough for the long label; the missing one is then shown as "unknown"
    // or "tool".
    if (!message.tool_call_id && !message.name)
      return fmt::format("[M{} TOOL]: {}", n, clipped(message.content, 500));
    return fmt::format("[M{} TOOL id={} name={}]: {}", n, message.tool_call_id.value_or("unknown"),
                       message.name.value_or("tool"), clipped(message.content, 500));
  }
  // One assistant message can give up to three lines, all with the same number. When text,
  // reasoning and calls are all missing the result is empty and the caller skips the message.
  std::vector<std::string> lines;
  const std::string content = clipped(message.content, 500);
  if (!content.empty()) lines.push_back(fmt::format("[M{} ASSISTANT]: {}", n, content));
  if (auto reasoning = transcript_reasoning_text(message))
    lines.push_back(fmt::format("[M{} ASSISTANT THINKING]: {}", n, clipped(*reasoning, 500)));
  if (message.tool_calls)
    lines.push_back(fmt::format("[M{} ASSISTANT TOOL CALLS]: {}", n, clipped(message.tool_calls->get().dump(), 500)));
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i) out += '\n';
    out += lines[i];
  }
  return out;
}

}  // namespace

bool is_supervisor_denial_message(const record::Message& message) {
  return message.role == "tool" &&
         (message.content.starts_with("[authorizer]") || message.content.starts_with("[guardrail]"));
}

bool is_transcript_message(const record::Message& message) {
  // Denials have the role "tool", so they must be turned away before the next line accepts that
  // role.
  if (is_supervisor_denial_message(message)) return false;
  if (message.role == "assistant" || message.role == "tool") return true;
  if (message.role == "user") return session::is_user_request_message(message);
  return false;
}

std::string clip_middle_bytes(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return std::string(text);
  const std::size_t half = limit / 2;
  const std::string_view head = utf8::prefix_within(text, half);
  // With limit 500 and a text of 1000 bytes, the head is at most 250 bytes and the tail starts at
  // byte 750. The loop then moves the start past UTF-8 continuation bytes (10xxxxxx), so a split
  // character is left out whole. The marker is added on top of the limit.
  std::size_t tail_start = text.size() - half;
  while (tail_start < text.size() && (static_cast<unsigned char>(text[tail_start]) & 0xC0) == 0x80) ++tail_start;
  return fmt::format("{}...[middle truncated]...{}", head, text.substr(tail_start));
}

std::string render_extraction_transcript(const std::vector<record::Message>& messages) {
  struct Entry {
    std::uint64_t tokens = 0;
    std::string text;
  };
  std::vector<Entry> entries;
  std::uint64_t total = 0;
  for (std::size_t i = 0; i < messages.size(); ++i) {
    if (!is_transcript_message(messages[i])) continue;
    std::string text = render_transcript_entry(messages[i], i + 1);
    if (text.empty()) continue;
    // The blank line is added before counting, so the budget covers the separators too.
    text += "\n\n";
    const std::uint64_t tokens = tokens::count_tokens(text);
    total += tokens;
    entries.push_back({tokens, std::move(text)});
  }
  std::string out;
  if (total <= kTranscriptBudget) {
    for (const auto& entry : entries) out += entry.text;
    return out;
  }
  std::vector<bool> kept(entries.size(), false);
  std::uint64_t running = 0;
  // An entry that does not fit is passed over and the walk goes on. With 23,900 tokens used, a
  // 300-token entry is left out but an older one of 80 tokens still gets in.
  for (std::size_t i = entries.size(); i-- > 0;) {
    if (running + entries[i].tokens <= kNewestBudget) {
      kept[i] = true;
      running += entries[i].tokens;
    }
  }
  // The room left up to the full budget goes to the oldest entries not yet kept, again passing
  // over those too large.
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (kept[i]) continue;
    if (running + entries[i].tokens <= kTranscriptBudget) {
      kept[i] = true;
      running += entries[i].tokens;
    }
  }
  // Both passes only set marks, so the output stays in session order whichever pass kept an entry.
  for (std::size_t i = 0; i < entries.size(); ++i)
    if (kept[i]) out += entries[i].text;
  return out;
}

bool transcript_shows(std::string_view transcript, std::uint64_t number) {
  // The space after the number matters: without it, a search for message 1 would also match "[M12
  // ".
  return transcript.find(fmt::format("[M{} ", number)) != std::string_view::npos;
}

}  // namespace wendro::supervisor::learning
