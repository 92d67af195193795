#include "lumolib/llm/log_event.hpp"

#include "wendro/core/log.hpp"

namespace lumolib::llm {

namespace {

std::string render(std::string_view level, std::string_view target, std::string_view message, LogFields fields) {
  std::string line = fmt::format("{} {}: {}", level, target, message);
  for (const auto& [name, value] : fields) {
    line += ' ';
    line += name;
    line += '=';
    // Quote values that hold spaces or quotes so a line stays one event.
    if (value.find_first_of(" \"\n\t") == std::string_view::npos && !value.empty()) {
      line += value;
    } else {
      line += '"';
      for (char c : value) {
        if (c == '"' || c == '\\') line += '\\';
        if (c == '\n') line += "\\n";
        else line += c;
      }
      line += '"';
    }
  }
  return line;
}

}  // namespace

void log_warning(std::string_view target, std::string_view message, LogFields fields) {
  if (wendro::log::enabled(wendro::log::Level::info))
    wendro::log::write(wendro::log::Level::info, render("WARN", target, message, fields));
}

void log_debug(std::string_view target, std::string_view message, LogFields fields) {
  if (wendro::log::enabled(wendro::log::Level::debug))
    wendro::log::write(wendro::log::Level::debug, render("DEBUG", target, message, fields));
}

}  // namespace lumolib::llm
