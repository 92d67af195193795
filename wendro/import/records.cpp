// Journal texts, answer forms and request bodies of the import.
#include "wendro/import/records.hpp"

#include <tuple>

#include <nlohmann/json.hpp>

#include "wendro/codec/codec.hpp"
#include "wendro/core/utf8.hpp"

namespace wendro::memory_import {
using DraftTuple = std::tuple<Draft, codec::JsonValue, std::optional<std::string>, bool>;
}

namespace wendro::codec {

// Serves both the plan text and the `items` of a start body, so a change to these fields alters
// both forms. `project` is listed as required although the member is an optional, while Draft
// lists its own as optional.
template <>
struct Record<memory_import::Selection> {
  using S = memory_import::Selection;
  static constexpr std::string_view display = "Selection";
  static constexpr bool deny_unknown_fields = true;
  static constexpr auto fields = std::tuple{required("id", &S::id), required("revision", &S::revision),
                                            required("project", &S::project)};
};

// The lesson, the stored fingerprint and the evidence flag are left out on purpose: they travel as
// the other three elements of DraftTuple. A new member of Draft that must survive the journal has
// to be added here or in that tuple.
template <>
struct Record<memory_import::Draft> {
  using D = memory_import::Draft;
  static constexpr std::string_view display = "Draft";
  static constexpr auto fields = std::tuple{
      required("key", &D::key),         required("id", &D::id),           required("revision", &D::revision),
      optional("project", &D::project), required("source", &D::source),   required("passage", &D::passage),
      required("title", &D::title),     required("content", &D::content), optional("previous", &D::previous),
      required("disposition", &D::disposition), required("reason", &D::reason)};
};

// parse_passage_draft reads through this codec, whereas write_passage_draft joins its text by
// hand. The order and number of elements must therefore stay the same in both places.
template <>
struct Codec<memory_import::DraftTuple> {
  static constexpr std::string_view expecting = "a tuple of size 4";
  static ReadResult<void> read(Source& src, memory_import::DraftTuple& out) {
    return detail::read_tuple<memory_import::DraftTuple, 4>(src, out);
  }
  static void write(Writer& w, const memory_import::DraftTuple& value) {
    detail::write_tuple<memory_import::DraftTuple, 4>(w, value);
  }
};

template <>
struct Record<memory_import::StartBody> {
  using B = memory_import::StartBody;
  static constexpr std::string_view display = "Start";
  static constexpr bool deny_unknown_fields = true;
  static constexpr auto fields = std::tuple{required("items", &B::items), optional("previous", &B::previous)};
};

template <>
struct Record<memory_import::BatchBody> {
  using B = memory_import::BatchBody;
  static constexpr std::string_view display = "Batch";
  static constexpr bool deny_unknown_fields = true;
  static constexpr auto fields =
      std::tuple{required("job", &B::job), required("offset", &B::offset), defaulted("skip", &B::skip)};
};

template <>
struct Record<memory_import::RetryBody> {
  using B = memory_import::RetryBody;
  static constexpr std::string_view display = "Retry";
  static constexpr bool deny_unknown_fields = true;
  static constexpr auto fields =
      std::tuple{required("job", &B::job), required("key", &B::key), required("revision", &B::revision)};
};

template <>
struct Record<memory_import::CommitBody> {
  using B = memory_import::CommitBody;
  static constexpr std::string_view display = "Commit";
  static constexpr bool deny_unknown_fields = true;
  static constexpr auto fields = std::tuple{required("job", &B::job), required("keys", &B::keys)};
};

template <>
struct Record<memory_import::Proposed> {
  using P = memory_import::Proposed;
  static constexpr std::string_view display = "Proposed";
  static constexpr auto fields =
      std::tuple{required("title", &P::title), required("content", &P::content), required("quote", &P::quote)};
};

}  // namespace wendro::codec

namespace wendro::memory_import {

// A serialization failure comes back as the text of an empty plan, so the return value itself
// carries no error.
std::string write_import_plan(const std::vector<Selection>& plan) {
  return codec::to_json_text(plan).value_or("[]");
}

// Leading whitespace is trimmed before reading; the other readers here hand their text to the
// codec as it came.
Result<std::vector<Selection>> parse_import_plan(std::string_view text) {
  return codec::read_json<std::vector<Selection>>(utf8::trim_space_start(text));
}

// The source is a path turned into a string, and a path may hold bytes that are not UTF-8, which
// JSON text cannot carry. Such a draft is refused here before anything is written.
Result<std::string> write_draft_object(const Draft& draft) {
  if (!utf8::valid(draft.source)) return fail("path contains invalid UTF-8 characters");
  return codec::to_json_text(draft);
}

// The lesson has its own serializer, so its text is spliced in as the second element and must be
// one complete JSON value. A draft with neither lesson nor fingerprint and the flag off ends in
// `,null,null,false]`. The fingerprint is put between quotes without escaping, so it must hold no
// quote, backslash or control character.
Result<std::string> write_passage_draft(const Draft& draft) {
  auto object = write_draft_object(draft);
  if (!object) return fail(object.error());
  std::string out = "[" + *object + ",";
  out += draft.lesson ? memory::serialize_lesson(*draft.lesson) : "null";
  out += ",";
  if (draft.stored_fingerprint)
    out += "\"" + *draft.stored_fingerprint + "\"";
  else
    out += "null";
  out += draft.verify_evidence ? ",true]" : ",false]";
  return out;
}

// The reverse of write_passage_draft. The lesson is first held as a plain JSON value, then dumped
// and given to memory::deserialize_lesson, so lessons keep a single reader. A null there leaves
// `draft.lesson` empty, and a lesson that does not parse fails the whole draft.
Result<Draft> parse_passage_draft(std::string_view text) {
  auto row = codec::read_json<DraftTuple>(text);
  if (!row) return fail(row.error());
  Draft draft = std::move(std::get<0>(*row));
  const auto& lesson = std::get<1>(*row);
  if (!lesson.is_null()) {
    auto parsed = memory::deserialize_lesson(lesson.get().dump());
    if (!parsed) return fail(parsed.error());
    draft.lesson = std::move(*parsed);
  }
  draft.stored_fingerprint = std::move(std::get<2>(*row));
  draft.verify_evidence = std::get<3>(*row);
  return draft;
}

// process_passage recognizes an earlier import by these two extra members, so they are set from
// the draft and overwrite whatever the lesson text held. A draft without a lesson is returned
// unchanged.
Result<Draft> read_passage_draft_text(std::string_view text) {
  auto draft = parse_passage_draft(text);
  if (!draft) return draft;
  if (draft->lesson) {
    draft->lesson->extra["import_revision"] = draft->revision;
    draft->lesson->extra["import_id"] = draft->id;
  }
  return draft;
}

// An absent `project` or `previous` appears as a key with null rather than being left out. The
// lesson, fingerprint and evidence flag are not part of the answer.
nlohmann::json draft_answer_value(const Draft& d) {
  auto opt = [](const std::optional<std::string>& s) { return s ? nlohmann::json(*s) : nlohmann::json(nullptr); };
  return nlohmann::json{{"key", d.key},         {"id", d.id},
                        {"revision", d.revision}, {"project", opt(d.project)},
                        {"source", d.source},   {"passage", d.passage},
                        {"title", d.title},     {"content", d.content},
                        {"previous", opt(d.previous)}, {"disposition", d.disposition},
                        {"reason", d.reason}};
}

Result<StartBody> read_start_body(std::string_view text) { return codec::read_json<StartBody>(text); }
Result<BatchBody> read_batch_body(std::string_view text) { return codec::read_json<BatchBody>(text); }
Result<RetryBody> read_retry_body(std::string_view text) { return codec::read_json<RetryBody>(text); }
Result<CommitBody> read_commit_body(std::string_view text) { return codec::read_json<CommitBody>(text); }

// Checks only the shape of the answer. Empty strings pass here, because process_passage reads
// empty content as nothing worth keeping.
Result<Proposed> read_proposed(const nlohmann::json& value) { return codec::read_value<Proposed>(value); }

}  // namespace wendro::memory_import
