/*
 * Turns a session's saved record into JSON text and back, and words the messages for a record that
 * cannot be read. Reading and writing share the one key list in the Record specialisation at the
 * end. Every key there is defaulted, with default_record_file as the source of the defaults, so a
 * record with missing keys still loads. The two message functions only build text: one names the
 * path, the other shortens an error to a single line.
 */
#include "wendro/record/record_file.hpp"

namespace wendro::record {

RecordFile default_record_file() {
  // Most members keep their own initialisers. The three set below get a starting state built by a
  // function, so a record that lacks those keys loads with the same values as a new one.
  RecordFile record;
  record.turn = default_session_state();
  record.rule_exposure = new_generated_behaviour_state();
  record.project_kind = ProjectKind::personal();
  return record;
}

Result<RecordFile> read_record_file(std::string_view text) { return codec::read_json<RecordFile>(text); }

wendro::Status serialize_record_file(const RecordFile& record, std::string& out) { return codec::write_json(out, record); }

Error unreadable_record(const std::filesystem::path& path, std::string_view reason) {
  return Error("Failed to parse " + path.string() + ": " + std::string(reason));
}

std::string unreadable_record_notice(std::string_view error) {
  constexpr std::size_t kLimit = 300;
  std::string text(error);
  // Each break character becomes one space, so "\r\n" gives two and the byte length does not
  // change.
  for (char& c : text) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  // Count characters by their first bytes; cut only at a character boundary.
  std::size_t characters = 0;
  std::size_t cut = std::string::npos;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
    // With 299 characters already counted, i is the first byte of the 300th, so cutting here keeps
    // 299 whole characters.
    if (characters == kLimit - 1) cut = i;
    ++characters;
  }
  // Exactly 300 characters pass uncut, although cut is set by then. With 301, 299 remain and the
  // ellipsis makes 300. A count above the limit means cut was set, so resize never receives npos.
  if (characters > kLimit) {
    text.resize(cut);
    text.append("\xE2\x80\xA6");  // …
  }
  return "Wendro could not read its saved record of this session and started a new one: " + text;
}

}  // namespace wendro::record

namespace wendro::codec {

template <>
struct Record<record::RecordFile> {
  using T = record::RecordFile;
  static constexpr std::string_view display = "RecordFile";
  static T default_instance() { return record::default_record_file(); }
  // Entries follow the order of the struct's members. A new member needs an entry here to be
  // saved, and a defaulted one lets records written before it still load.
  static constexpr auto fields = std::tuple{
      defaulted("info", &T::info),
      defaulted("messages", &T::messages),
      defaulted("turn", &T::turn),
      defaulted("client", &T::client),
      defaulted("agent_model", &T::agent_model),
      defaulted("allowed_effects", &T::allowed_effects),
      defaulted("parent_session_id", &T::parent_session_id),
      defaulted("workdir", &T::workdir),
      defaulted("project", &T::project),
      defaulted("git_remote", &T::git_remote),
      defaulted("tools", &T::tools),
      defaulted("active_skills", &T::active_skills),
      defaulted("plan", &T::plan),
      defaulted("status", &T::status),
      defaulted("plan_error", &T::plan_error),
      defaulted("interactive", &T::interactive),
      defaulted("can_read_saved_output", &T::can_read_saved_output),
      defaulted("inherited", &T::inherited),
      defaulted("capabilities", &T::capabilities),
      defaulted("context_files", &T::context_files),
      defaulted("guard_messages", &T::guard_messages),
      defaulted("guard_calls", &T::guard_calls),
      defaulted("guidance_bindings", &T::guidance_bindings),
      defaulted("rule_exposure", &T::rule_exposure),
      defaulted("call_sequences", &T::call_sequences),
      defaulted("project_kind", &T::project_kind),
      defaulted("team", &T::team),
      defaulted("carried_summary", &T::carried_summary),
      defaulted("goal", &T::goal),
      defaulted("kept_prompt", &T::kept_prompt),
      defaulted("resolutions", &T::resolutions),
      defaulted("open_user_request", &T::open_user_request).omit_when_none(),
      defaulted("prior_answers", &T::prior_answers),
      defaulted("previous_resolution", &T::previous_resolution),
      defaulted("sent_pins", &T::sent_pins),
      defaulted("inject", &T::inject),
      defaulted("idle_extracted_messages", &T::idle_extracted_messages),
      defaulted("pending_usage", &T::pending_usage),
  };
};

}  // namespace wendro::codec

WENDRO_RECORD_CODEC_DEFINE(wendro::record::RecordFile)
