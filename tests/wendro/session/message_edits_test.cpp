// Positions into a record's messages follow insertions and removals.
#include "wendro/session/message_edits.hpp"

#include <gtest/gtest.h>

namespace wendro::session {
namespace {

record::RecordFile with_messages(std::initializer_list<const char*> contents) {
  record::RecordFile record;
  for (const char* content : contents) record.messages.push_back(record::Message{.role = "user", .content = content});
  return record;
}

TEST(MessageEdits, InsertionAtTheFrontMovesThePositions) {
  auto record = with_messages({"a", "b", "c"});
  record.kept_prompt = 2;
  record.idle_extracted_messages = 2;
  insert_record_message(record, 0, record::Message{.role = "system", .content = "S"});
  ASSERT_EQ(record.messages.size(), 4u);
  EXPECT_EQ(record.messages[0].content, "S");
  EXPECT_EQ(record.messages[*record.kept_prompt].content, "c");
  EXPECT_EQ(record.idle_extracted_messages, 3u);

  // An untouched cursor at 0 stays there; a kept prompt past the end is dropped.
  auto fresh = with_messages({"a"});
  fresh.kept_prompt = 7;
  insert_record_message(fresh, 0, record::Message{.role = "system", .content = "S"});
  EXPECT_EQ(fresh.idle_extracted_messages, 0u);
  EXPECT_FALSE(fresh.kept_prompt);
}

TEST(MessageEdits, RemovalKeepsNamingTheSameMessages) {
  struct Case {
    std::uint64_t kept;
    std::uint64_t cursor;
    std::optional<std::string> kept_content;
    std::uint64_t cursor_after;
  };
  // Messages: a x b x c; the x are removed.
  const Case cases[] = {
      {4, 5, "c", 3},
      {2, 2, "b", 1},
      {1, 0, std::nullopt, 0},  // the kept prompt itself goes
      {9, 3, std::nullopt, 2},  // it named nothing
  };
  for (const Case& c : cases) {
    auto record = with_messages({"a", "x", "b", "x", "c"});
    record.kept_prompt = c.kept;
    record.idle_extracted_messages = c.cursor;
    EXPECT_EQ(remove_record_messages(record, [](const record::Message& m) { return m.content == "x"; }), 2u);
    ASSERT_EQ(record.messages.size(), 3u);
    std::optional<std::string> kept;
    if (record.kept_prompt) kept = record.messages.at(*record.kept_prompt).content;
    EXPECT_EQ(kept, c.kept_content) << "kept " << c.kept;
    EXPECT_EQ(record.idle_extracted_messages, c.cursor_after) << "cursor " << c.cursor;
  }
}

}  // namespace
}  // namespace wendro::session
