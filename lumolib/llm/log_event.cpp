/*
 * Turns a level word, a target, a message and named fields into one line of text and hands it to
 * the process logger. The level is checked before rendering, so a disabled level costs no string
 * building. Warnings and debug events share the same rendering, and the WARN word in the text
 * marks a warning among other info lines.
 */
#include "lumolib/llm/log_event.hpp"

#include "wendro/core/log.hpp"

namespace lumolib::llm {

namespace {

void append_fields(std::string& line, LogFields fields) {
  for (const auto& [name, value] : fields) {
    line += ' ';
    line += name;
    line += '=';
    // Quote values that hold spaces or quotes so a line stays one event.
    if (value.find_first_of(" \"\n\t") == std::string_view::npos && !value.empty()) {
      line += value;
    } else {
      // An empty value comes out as name="" and the value a "b" as name="a \"b\"", so the end of
      // the value stays visible.
      line += '"';
      for (char c : value) {
        if (c == '"' || c == '\\') line += '\\';
        if (c == '\n') line += "\\n";
        else line += c;
      }
      line += '"';
    }
  }
}

std::string render(std::string_view level, std::string_view target, std::string_view message, LogFields fields) {
  std::string line = fmt::format("{} {}: {}", level, target, message);
  append_fields(line, fields);
  return line;
}

void say_warning(std::string_view line) {
  if (wendro::log::enabled(wendro::log::Level::info)) wendro::log::write(wendro::log::Level::info, line);
}

}  // namespace

void log_warning(std::string_view target, std::string_view message, LogFields fields) {
  if (wendro::log::enabled(wendro::log::Level::info))
    wendro::log::write(wendro::log::Level::info, render("WARN", target, message, fields));
}

void log_warning_once_per_burst(std::string_view target, std::string_view message, LogFields fields,
                                LogFields details) {
  if (!wendro::log::enabled(wendro::log::Level::info)) return;
  // The burst key leaves out the details: two calls that differ in a time taken alone must share a
  // key to be counted together.
  const std::string burst = render("WARN", target, message, fields);
  std::string line = burst;
  append_fields(line, details);
  wendro::log::once_per_burst(burst, line, &say_warning);
}

void log_debug(std::string_view target, std::string_view message, LogFields fields) {
  if (wendro::log::enabled(wendro::log::Level::debug))
    wendro::log::write(wendro::log::Level::debug, render("DEBUG", target, message, fields));
}

}  // namespace lumolib::llm
