/*
 * Renders named arrays of tables as TOML text, with tables passing through sorted copies so that
 * the order in which keys were added does not show. write_table_arrays lays out the sections and
 * hands each value to render_sorted, which recurses through arrays and tables and leaves every
 * other kind to render_value.
 */
#include "wendro/toml/write.hpp"

#include "wendro/toml/edit.hpp"

namespace wendro::toml {

namespace {

std::string render_sorted(const Value& value) {
  if (value.kind == Kind::array) {
    std::string out = "[";
    for (std::size_t k = 0; k < value.items.size(); ++k) {
      if (k > 0) out += ", ";
      out += render_sorted(value.items[k]);
    }
    return out + "]";
  }
  if (value.kind == Kind::table) {
    const SortedTable entries = sorted_entries(value);
    if (entries.empty()) return "{}";
    std::string out = "{ ";
    bool first = true;
    for (const auto& [key, item] : entries) {
      if (!first) out += ", ";
      first = false;
      out += render_key(key) + " = " + render_sorted(item);
    }
    return out + " }";
  }
  return render_value(value);
}

}  // namespace

SortedTable sorted_entries(const Value& table) {
  SortedTable out;
  // A key that occurs twice keeps its last value.
  for (const Entry& entry : table.entries) out.insert_or_assign(entry.key, entry.value);
  return out;
}

Value string_value(std::string text) {
  Value value;
  value.kind = Kind::string;
  value.string = std::move(text);
  return value;
}

std::string write_table_arrays(const std::map<std::string, std::vector<SortedTable>>& arrays) {
  std::string out;
  for (const auto& [name, tables] : arrays) {
    if (tables.empty()) out += render_key(name) + " = []\n";
  }
  for (const auto& [name, tables] : arrays) {
    for (const SortedTable& table : tables) {
      // With "a = []" already written, a blank line separates it from "[[b]]"; a document that
      // starts with a section gets none.
      if (!out.empty()) out += "\n";
      out += "[[" + render_key(name) + "]]\n";
      for (const auto& [key, value] : table) out += render_key(key) + " = " + render_sorted(value) + "\n";
    }
  }
  return out;
}

}  // namespace wendro::toml
