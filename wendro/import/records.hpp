#pragma once
// The review records of an import: the user's choice of one entry
// (`Selection`), the proposal for one passage (`Draft`) with the members the
// journal keeps beside it, their journal texts and strict readers, and the
// bodies of the import calls.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "wendro/core/result.hpp"
#include "wendro/memory/lesson.hpp"

namespace wendro::memory_import {

struct Selection {
  std::string id;
  std::string revision;
  std::optional<std::string> project;
  bool operator==(const Selection&) const = default;
};

struct Draft {
  std::string key;
  std::string id;
  std::string revision;
  std::optional<std::string> project;
  std::string source;
  std::string passage;
  std::string title;
  std::string content;
  std::optional<std::string> previous;
  std::string disposition;
  std::string reason;
  // Kept beside the object in the journal, never sent to the page.
  std::optional<memory::Lesson> lesson;
  std::optional<std::string> stored_fingerprint;
  bool verify_evidence = false;
};

// The plan text: compact JSON array of the selections.
std::string write_import_plan(const std::vector<Selection>& plan);
Result<std::vector<Selection>> parse_import_plan(std::string_view text);

// The passage draft text: [draft object, lesson or null, fingerprint or null, flag].
Result<std::string> write_passage_draft(const Draft& draft);
Result<Draft> parse_passage_draft(std::string_view text);
// parse_passage_draft, then the lesson's `import_revision` and `import_id`
// set from the draft.
Result<Draft> read_passage_draft_text(std::string_view text);

// The draft object alone, keys in field order.
Result<std::string> write_draft_object(const Draft& draft);
// The draft as a value whose keys print in byte order (lists of drafts).
nlohmann::json draft_answer_value(const Draft& draft);

// Request bodies.
struct StartBody {
  std::vector<Selection> items;
  std::optional<std::string> previous;
};
struct BatchBody {
  std::string job;
  std::uint64_t offset = 0;
  bool skip = false;
};
struct RetryBody {
  std::string job;
  std::string key;
  std::string revision;
};
struct CommitBody {
  std::string job;
  std::vector<std::string> keys;
};
Result<StartBody> read_start_body(std::string_view text);
Result<BatchBody> read_batch_body(std::string_view text);
Result<RetryBody> read_retry_body(std::string_view text);
Result<CommitBody> read_commit_body(std::string_view text);

// The writing model's answer.
struct Proposed {
  std::string title;
  std::string content;
  std::string quote;
};
Result<Proposed> read_proposed(const nlohmann::json& value);

}  // namespace wendro::memory_import
