#include "wendro/record/record_file.hpp"

namespace wendro::record {

RecordFile default_record_file() {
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
  for (char& c : text) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  // Count characters by their first bytes; cut only at a character boundary.
  std::size_t characters = 0;
  std::size_t cut = std::string::npos;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
    if (characters == kLimit - 1) cut = i;
    ++characters;
  }
  if (characters > kLimit) {
    text.resize(cut);
    text.append("\xE2\x80\xA6");  // …
  }
  return "Wendro could not read its saved record of this session and started a new one: " + text;
}

}  // namespace wendro::record
