#pragma once
// Insertions into and removals from a record's messages that keep the
// record's positions naming the same messages: the kept prompt (an index)
// and the idle-extraction cursor (a count of messages from the front).
#include <cstddef>
#include <functional>

#include "wendro/record/message.hpp"
#include "wendro/record/record_file.hpp"

namespace wendro::session {

// Inserts `message` at `index` (at most the number of messages). A position
// at or after the index moves one place back; the cursor moves when the
// insertion lies before it. A kept prompt that names no message is dropped.
void insert_record_message(record::RecordFile& record, std::size_t index, record::Message message);

// Removes every message for which `remove` is true; the others keep their
// order. A kept prompt that named a removed message, or that names no
// message at all, is dropped; the cursor loses the removed messages before it.
// Returns how many were removed.
std::size_t remove_record_messages(record::RecordFile& record,
                                   const std::function<bool(const record::Message&)>& remove);

}  // namespace wendro::session
