/*
 * Keeps a session's record of injected units in step with the agent's messages and feeds incoming
 * files to the corpus. After a message reset, units whose opening tag no message holds are dropped
 * and the turn's token count is rebuilt from the rest. Each file then passes the path check, gets
 * a kind from its path and the saved loads, and goes to build_inject_corpus; refusals end up in
 * the debug log.
 */
#include "wendro/inject/intake.hpp"

#include <fmt/format.h>

#include "wendro/config/snapshots.hpp"
#include "wendro/core/log.hpp"
#include "wendro/core/utf8.hpp"
#include "wendro/inject/corpus.hpp"
#include "wendro/session/handler_helpers.hpp"

namespace wendro::inject {

namespace {

void debug_line(const std::string& line) {
  if (config::debug_log_enabled()) log::write(log::Level::debug, utf8::replace_controls(line));
}

// Whether a message holds the unit's opening tag, as rendered or escaped
// into other text.
bool holds_unit_tag(std::string_view text, std::string_view id) {
  // The closing quote of the id is part of the search, so a longer id that starts with this one
  // does not count. The '>' is left out, which lets further attributes follow.
  const std::string plain = fmt::format("<doc_section id=\"{}\"", id);
  const std::string escaped = fmt::format("&lt;doc_section id=&quot;{}&quot;", id);
  return text.find(plain) != std::string_view::npos || text.find(escaped) != std::string_view::npos;
}

void drop_vanished_units(session::InjectState& state, record::SavedInject& saved,
                         const std::vector<record::Message>& messages) {
  for (auto it = saved.live.begin(); it != saved.live.end();) {
    bool present = false;
    for (const record::Message& message : messages) {
      if (holds_unit_tag(message.content, it->first)) {
        present = true;
        break;
      }
    }
    it = present ? std::next(it) : saved.live.erase(it);
  }
  // Earlier reads are forgotten without a look at the messages.
  state.read.clear();
  std::uint64_t turn = 0;
  // Only injections whose unit is still live count: with units of 300 and 200 tokens and the
  // second one gone, the turn stands at 300.
  for (const session::TurnInjection& injection : state.turn_injections)
    if (const auto live = saved.live.find(injection.unit_id); live != saved.live.end()) turn += live->second.tokens;
  state.turn_tokens = turn;
}

// A loaded path keeps that kind whatever its name. Otherwise 'sub/AGENTS.md' is nested, while an
// 'AGENTS.md' without a folder is referenced.
session::DocKind kind_of(const record::SavedInject& saved, std::string_view path) {
  if (saved.loaded.contains(std::string(path))) return session::DocKind::loaded;
  const std::size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return session::DocKind::referenced;
  const std::string_view name = path.substr(slash + 1);
  return name == "AGENTS.md" || name == "CLAUDE.md" ? session::DocKind::nested : session::DocKind::referenced;
}

}  // namespace

bool is_refused_document_path(std::string_view path) {
  if (path.empty() || path.find('\0') != std::string_view::npos) return true;
  if (path.front() == '/' || path.front() == '\\') return true;
  // A drive ("C:") makes a path absolute or drive-relative.
  if (path.size() >= 2 && path[1] == ':' && ((path[0] | 0x20) >= 'a' && (path[0] | 0x20) <= 'z')) return true;
  // Compares whole segments, so 'a..b' passes while 'a\..\b' is refused.
  std::size_t start = 0;
  while (start <= path.size()) {
    const std::size_t end = path.find_first_of("/\\", start);
    const std::string_view segment = path.substr(start, end == std::string_view::npos ? path.npos : end - start);
    if (segment == "..") return true;
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  const std::size_t cut = path.find_last_of("/\\");
  return session::is_secret_file_name(cut == std::string_view::npos ? path : path.substr(cut + 1));
}

void update_live_inject_units(session::InjectState& state, record::SavedInject& saved,
                              const config::InjectConfig& config, const std::vector<hooks::FileText>& files,
                              bool messages_reset, const std::vector<record::Message>& messages) {
  // When disabled, even a message reset leaves the state as it is.
  if (!config.enabled) return;
  if (messages_reset) drop_vanished_units(state, saved, messages);
  if (files.empty()) return;
  // The limits are copied once, when the first files arrive; a later call with another config does
  // not change an existing corpus.
  if (!state.corpus) {
    session::InjectCorpus& corpus = state.corpus.emplace();
    corpus.max_depth = config.max_depth;
    corpus.max_files = config.max_files;
    corpus.max_file_bytes = config.max_file_bytes;
    corpus.max_unit_tokens = config.max_unit_tokens;
  }
  session::InjectCorpus& corpus = *state.corpus;
  for (const hooks::FileText& file : files) {
    if (is_refused_document_path(file.path)) {
      debug_line(fmt::format("inject: {} not kept: a file of secrets or outside the project", file.path));
      continue;
    }
    // A file without text is recorded only if it was skipped as missing; other reasons for
    // skipping leave the corpus untouched.
    if (file.text) {
      const auto refused =
          build_inject_corpus(corpus, {file.path, file.hash, *file.text}, kind_of(saved, file.path));
      if (refused) debug_line(fmt::format("inject: {} not kept: {}", file.path, not_kept_text(*refused)));
    } else if (file.skipped == "missing") {
      corpus.missing.insert(file.path);
    }
  }
}

}  // namespace wendro::inject
