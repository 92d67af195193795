/*
 * Each edit changes the message vector and the positions that refer into it within one call.
 * kept_prompt is an index and follows its message, while idle_extracted_messages is a count, so
 * the two shift under different comparisons.
 */
#include "wendro/session/message_edits.hpp"

#include <algorithm>

namespace wendro::session {

void insert_record_message(record::RecordFile& record, std::size_t index, record::Message message) {
  index = std::min(index, record.messages.size());
  if (record.kept_prompt && *record.kept_prompt >= record.messages.size()) record.kept_prompt.reset();
  record.messages.insert(record.messages.begin() + static_cast<std::ptrdiff_t>(index), std::move(message));
  if (record.kept_prompt && *record.kept_prompt >= index) ++*record.kept_prompt;
  // Strict, unlike the test for the prompt: with a cursor of 2, inserting at 2 leaves the new
  // message outside the counted front, while inserting at 1 makes the cursor 3.
  if (record.idle_extracted_messages > index) ++record.idle_extracted_messages;
}

std::size_t remove_record_messages(record::RecordFile& record,
                                   const std::function<bool(const record::Message&)>& remove) {
  std::vector<record::Message> kept;
  kept.reserve(record.messages.size());
  std::optional<std::uint64_t> kept_prompt;
  const std::uint64_t cursor = record.idle_extracted_messages;
  std::uint64_t removed_before_cursor = 0;
  std::size_t removed = 0;
  for (std::size_t i = 0; i < record.messages.size(); ++i) {
    if (remove(record.messages[i])) {
      ++removed;
      if (i < cursor) ++removed_before_cursor;
      continue;
    }
    // Taken before the push, kept.size() is the index this message is about to get: with only
    // message 0 removed ahead of it, a prompt at 2 moves to 1.
    if (record.kept_prompt && *record.kept_prompt == i) kept_prompt = kept.size();
    kept.push_back(std::move(record.messages[i]));
  }
  record.messages = std::move(kept);
  record.kept_prompt = kept_prompt;
  record.idle_extracted_messages = cursor - std::min(cursor, removed_before_cursor);
  return removed;
}

}  // namespace wendro::session
