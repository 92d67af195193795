/*
 * Walks a tool call's JSON arguments depth first and collects the non-blank texts found under
 * path-like keys, appending them to one shared vector without removing duplicates.
 */
#include "wendro/supervisor/detect/argument_paths.hpp"

#include <nlohmann/json.hpp>

#include "wendro/core/utf8.hpp"

namespace wendro::supervisor::detect {

namespace {

// Lowers ASCII letters only, so the result does not depend on the locale: "filePath" becomes
// "filepath" and matches.
bool detect_key_names_path(const std::string& key) {
  std::string lower = key;
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return lower.find("path") != std::string::npos || lower.find("file") != std::string::npos;
}

bool detect_blank(const std::string& text) { return utf8::trim_space(text).empty(); }

void detect_collect_paths(const nlohmann::json& value, std::vector<std::string>& out) {
  if (value.is_array()) {
    for (const auto& item : value) detect_collect_paths(item, out);
    return;
  }
  if (!value.is_object()) return;
  for (const auto& [key, item] : value.items()) {
    if (detect_key_names_path(key)) {
      if (item.is_string() && !detect_blank(item.get_ref<const std::string&>())) {
        out.push_back(item.get<std::string>());
      } else if (item.is_array()) {
        for (const auto& element : item)
          if (element.is_string() && !detect_blank(element.get_ref<const std::string&>()))
            out.push_back(element.get<std::string>());
      }
    }
    // Descends whether or not the key matched, so objects inside a matching array are searched
    // too. A text already taken is not added twice, since the walk ignores bare strings.
    detect_collect_paths(item, out);
  }
}

}  // namespace

std::vector<std::string> argument_paths(const nlohmann::json& arguments) {
  std::vector<std::string> out;
  detect_collect_paths(arguments, out);
  return out;
}

}  // namespace wendro::supervisor::detect
