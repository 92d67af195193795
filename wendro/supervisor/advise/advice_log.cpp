/*
 * Appends one JSON object per line to advise.jsonl in the data folder: a line when advice is
 * decided on, and later one for each open advice when its outcome is settled. Both kinds carry
 * session, sequence and signature, by which they can be matched, and both go through the same
 * append function. It returns nothing, so a caller doesn't learn of a lost line; that shows only
 * in the log.
 */
#include "wendro/supervisor/advise/advice_log.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>

#include <nlohmann/json.hpp>

#include "wendro/config/folders.hpp"
#include "wendro/core/files.hpp"
#include "wendro/core/log.hpp"
#include "wendro/core/utf8.hpp"

namespace wendro::supervisor::advise {

namespace {

// A clock set before 1970 gives 0 instead of wrapping to a huge unsigned number.
std::uint64_t advice_now_seconds() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  return seconds < 0 ? 0 : static_cast<std::uint64_t>(seconds);
}

// An absent text becomes null, so the key is present in every line.
nlohmann::json advice_optional_text(const std::optional<std::string>& text) {
  return text ? nlohmann::json(*text) : nlohmann::json(nullptr);
}

}  // namespace

std::string_view signal_log_name(record::SteerSignal kind) {
  switch (kind) {
    case record::SteerSignal::Loop: return "loop";
    case record::SteerSignal::NoProgress: return "no_progress";
    case record::SteerSignal::Recovery: return "recovery";
    case record::SteerSignal::None: break;
  }
  return "none";
}

std::string_view advice_arm_json(record::AdviceArm arm) {
  return arm == record::AdviceArm::control ? "control" : "treated";
}

void append_advice_record(const nlohmann::json& object) {
  auto folder = config::data_dir();
  if (!folder) {
    if (log::enabled(log::Level::debug)) log::write(log::Level::debug, "advise record: " + folder.error().to_string());
    return;
  }
  const std::filesystem::path path = *folder / "advise.jsonl";
  // The indent of -1 keeps the object on one line, and line breaks inside strings are escaped, so
  // the added newline is the only one. Invalid UTF-8 is replaced; the default handler would throw.
  std::string line = object.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  line += '\n';
  // Under the file's own lock: lines of several processes never interleave,
  // a failed append is cut back, and a line that a crash tore is cut off
  // rather than run into.
  files::AppendOptions options;
  options.follow_links = false;
  // Decides by whether the unended last line is complete JSON: {"a":1} is accepted, {"a": is not.
  options.keeps_unended_line = [](std::string_view last) { return nlohmann::json::accept(last); };
  if (auto appended = files::append_lines_to_file(path, line, options); !appended)
    log::failure(fmt::format("advise record {}: {}", path.string(), files::failure_reason(appended.error())));
}

void log_advice_given(const AdviceGiven& given) {
  nlohmann::json lessons = nlohmann::json::array();
  for (const std::string& id : given.lessons) lessons.push_back(id);
  // JSON has no NaN or infinity, so such a value is written as null, just like a missing one.
  const bool finite = given.p_useful && std::isfinite(*given.p_useful);
  append_advice_record({{"arm", advice_arm_json(given.arm)},
                        {"class", advice_optional_text(given.advice_class)},
                        {"evidence", advice_optional_text(given.evidence)},
                        {"lessons", std::move(lessons)},
                        {"ms", given.ms},
                        {"p_useful", finite ? nlohmann::json(*given.p_useful) : nlohmann::json(nullptr)},
                        {"result", given.result},
                        {"sequence", given.sequence},
                        {"session", given.session},
                        {"signal", signal_log_name(given.signal)},
                        {"signature", given.signature.hex},
                        {"ts", advice_now_seconds()}});
}

void log_advice_outcomes(std::vector<record::OpenAdvice>& open, const std::string& session, std::string_view gate) {
  // The caller's list is emptied before the first write, so a second call with it logs nothing
  // twice. An entry whose append fails is not put back.
  const std::vector<record::OpenAdvice> drained = std::exchange(open, {});
  for (const record::OpenAdvice& entry : drained)
    append_advice_record({{"advised", entry.advised},
                          {"arm", advice_arm_json(entry.arm)},
                          {"changed_calls", entry.changed},
                          {"gate", gate},
                          {"sequence", entry.sequence},
                          {"session", session},
                          {"signature", entry.signature.hex},
                          {"ts", advice_now_seconds()}});
}

}  // namespace wendro::supervisor::advise
