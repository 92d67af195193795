#pragma once
// Writing a TOML document from values: a table whose members are arrays of
// tables, every table's keys in sorted order.
#include <map>
#include <string>
#include <vector>

#include "wendro/toml/document.hpp"

namespace wendro::toml {

// One table with its keys sorted.
using SortedTable = std::map<std::string, Value>;

// The document that maps each name to its array of tables. A non-empty array
// is written as "[[name]]" sections; an empty one as "name = []", which comes
// first because a plain key cannot follow a section. Inside a table, nested
// tables and arrays are written inline, their keys sorted too.
std::string write_table_arrays(const std::map<std::string, std::vector<SortedTable>>& arrays);

// A table value's entries by key, sorted.
SortedTable sorted_entries(const Value& table);

// A string value.
Value string_value(std::string text);

}  // namespace wendro::toml
