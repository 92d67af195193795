#pragma once
// The output of the `team` command: the lesson, rule and people lists as
// tables or as pretty JSON, an issued key, and the one-line confirmations.
// The `*_output` functions build the text; the `print_*` ones write it to
// standard output. Nothing is written when the JSON cannot be built.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "wendro/core/result.hpp"
#include "wendro/team/command_records.hpp"

namespace wendro::team {

// No rows: the empty text (dim) and a line feed. Otherwise a dim header line
// and one line per row, columns as wide as their widest cell in characters.
std::string render_table(bool color, const std::vector<std::string>& headers,
                         const std::vector<std::vector<std::string>>& rows, std::string_view empty_text);
// Cells padded to their widths, joined by two blanks, trailing white space cut.
std::string format_table_row(const std::vector<std::string>& cells, const std::vector<std::size_t>& widths);
std::string text_or_dash(const std::optional<std::string>& text);
std::vector<std::string> key_table_row(const PersonView& person, const KeyView& key);

Result<std::string> lesson_list_output(bool json, const LessonList& list, bool color);
Result<std::string> rule_list_output(bool json, const RuleList& list, bool color);
Result<std::string> people_list_output(bool json, const PeopleList& list, bool color);
Result<std::string> issued_key_json(const IssuedKey& issued);
std::string format_issued_key(bool color, std::string_view verb, const IssuedKey& issued);
std::string team_success_output(bool json, bool color, std::string_view sentence);

Status print_lesson_list(bool json, const LessonList& list, bool color);
Status print_rule_list(bool json, const RuleList& list, bool color);
Status print_people_list(bool json, const PeopleList& list, bool color);
Status print_issued_key(bool json, bool color, std::string_view verb, const IssuedKey& issued);
Status print_team_success(bool json, bool color, std::string_view sentence);

}  // namespace wendro::team
