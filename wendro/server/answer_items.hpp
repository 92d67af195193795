#pragma once
// Folding what other work of an event left for its answer into the answer.
#include "wendro/hooks/answer.hpp"
#include "wendro/session/live_table.hpp"

namespace wendro::server {

// Appends the items' notices, notes, result notes and usage after the
// handler's own; the items' plan change replaces the answer's. A session
// without its own plan tool gets no plan member: its "{plan_checklist}"
// markers in notes and result notes become the rendered plan instead.
void merge_answer_items(const session::LiveSession& state, hooks::HookAnswer& answer, session::AnswerParts items);

}  // namespace wendro::server
