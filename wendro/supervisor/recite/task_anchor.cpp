/*
 * Builds the blocks that remind the agent of its rules, its task, the verification boundary and
 * the session protocol, and returns only what has to be sent. recite_task_anchor gathers the
 * blocks in a fixed order from the session record, the renderers give no text when there is
 * nothing to say, and diff_pins reads a missing text as a removal. The copies in `sent_pins` are
 * updated while the result is built, so the returned blocks must reach the agent: the next call
 * takes them as sent.
 */
#include "wendro/supervisor/recite/task_anchor.hpp"

#include <algorithm>

#include "wendro/core/utf8.hpp"
#include "wendro/session/request_queries.hpp"
#include "wendro/supervisor/prompt_escape.hpp"
#include "wendro/supervisor/recite/protocol_pin.hpp"
#include "wendro/supervisor/recite/request_excerpts.hpp"
#include "wendro/supervisor/resolve/classifier.hpp"

namespace wendro::supervisor::recite {

namespace {

using record::Block;
using record::PinItemWire;

bool contains(const std::vector<std::string>& list, const std::string& text) {
  return std::find(list.begin(), list.end(), text) != list.end();
}

// Two blocks are the same pin when every member matches.
bool same_pin(const Block& a, const Block& b) { return a == b; }

// A block with neither text nor items is the form in which a removal goes out.
Block pin_removal(const Block& block, bool standing) { return Block{block.name, std::nullopt, {}, standing}; }

void append_lines(std::string& text, const std::vector<std::string>& lines) {
  for (const std::string& line : lines) {
    text += "- ";
    text += escape_prompt_text(line);
    text += '\n';
  }
}

// The target stands between quotes within one sentence, so its line breaks become character
// references and cannot split it. They are added after escape_prompt_text, which would otherwise
// see their '&'.
std::string escape_target(std::string_view target) {
  std::string escaped;
  for (char c : escape_prompt_text(target)) {
    if (c == '\r') {
      escaped += "&#13;";
    } else if (c == '\n') {
      escaped += "&#10;";
    } else {
      escaped += c;
    }
  }
  return escaped;
}

}  // namespace

// The caller renders rules and policy separately, each time passing the other as empty, so that
// either block can change without the other being sent again.
std::optional<std::string> render_anchor_body(const std::vector<std::string>& rules,
                                              record::VerificationPolicy policy) {
  using record::VerificationPolicy;
  if (rules.empty() && policy == VerificationPolicy::Unspecified) return std::nullopt;
  std::string text;
  if (!rules.empty()) {
    text += "Standing session rules \u2014 set by the user in this session, in force until the user revokes them:\n";
    append_lines(text, rules);
  }
  if (policy == VerificationPolicy::Forbidden) {
    text += "Current execution boundary (not task scope): do not execute tests, builds, checks, validators, or other "
            "verification. Source inspection and requested edits may continue.\n";
  } else if (policy == VerificationPolicy::Allowed) {
    text += "Standing user execution boundary (not task scope): the user has revoked the prior no-verification rule. "
            "Relevant verification is permitted, not required.\n";
  }
  return text;
}

std::optional<std::string> render_checklist_text(const std::vector<std::string>& conditions,
                                                 const std::vector<std::string>& excerpts,
                                                 const std::vector<std::string>& targets) {
  std::string text;
  if (!conditions.empty()) {
    text += "Request checklist \u2014 each item is derived from the current request, which governs where they "
            "differ; the work is complete only when every item holds:\n";
    // Conditions displace excerpts: the excerpts appear only when the request has no conditions.
    // The questions about targets are added in both cases.
    append_lines(text, conditions);
  } else if (!excerpts.empty()) {
    text += "Selected request excerpts \u2014 context reminders, not additional requirements. Interpret them in the "
            "full current request; quoted examples and superseded rules are not instructions:\n";
    append_lines(text, excerpts);
  }
  for (const std::string& target : targets) {
    text += "Ask first: the request removes \"" + escape_target(target) +
            "\" without naming it. If more than one thing in the project fits, ask the user which one before you "
            "change anything.\n";
  }
  if (text.empty()) return std::nullopt;
  return text;
}

PinItemWire verification_policy_item(std::string_view sentence) {
  return PinItemWire{std::string(sentence), std::string("verification_policy"), false};
}

// Only a block present without text removes a pin. A name in `sent` that `blocks` does not mention
// stays pinned, as with the first three blocks while the supervisor is off.
std::vector<Block> diff_pins(const std::vector<Block>& blocks, std::map<std::string, Block>& sent) {
  std::vector<Block> emitted;
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    const Block& block = blocks[i];
    if (!block.text) {
      auto entry = sent.find(block.name);
      // Never sent, so there is nothing to take back.
      if (entry == sent.end()) continue;
      // The old copy must outlive the erase, because the notice lists the notes that went with it.
      const Block removed = std::move(entry->second);
      sent.erase(entry);
      notify_protocol_change(removed, block);
      emitted.push_back(pin_removal(block, block.standing));
      continue;
    }
    auto entry = sent.find(block.name);
    if (entry != sent.end() && same_pin(entry->second, block)) continue;
    const bool first_time = entry == sent.end();
    // Runs before the stored copy is overwritten, since the notice compares old with new.
    notify_protocol_change(first_time ? std::nullopt : std::optional<Block>(entry->second), block);
    sent[block.name] = block;
    emitted.push_back(block);
    // A block that was already pinned and only changed is sent alone; those behind it stay as they
    // are.
    if (!first_time) continue;
    // Pinned for the first time in front of blocks already pinned: those are
    // sent again behind it, so that the agent's pins keep the block order.
    for (std::size_t j = i + 1; j < blocks.size(); ++j) {
      const Block& later = blocks[j];
      auto stored = sent.find(later.name);
      // Blocks without text, or not pinned yet, are left to the outer loop, which removes or adds
      // them in their turn.
      if (!later.text || stored == sent.end()) continue;
      // A moved block that also changed still gets its change notice.
      if (!same_pin(stored->second, later)) notify_protocol_change(stored->second, later);
      // With the stored copy up to date, the outer loop later finds this block unchanged and does
      // not send it once more. Example: with only the protocol pinned and new rules in front, the
      // result is the rules, the protocol's removal, then the protocol.
      stored->second = later;
      emitted.push_back(pin_removal(later, false));
      emitted.push_back(later);
    }
  }
  return emitted;
}

std::vector<Block> recite_task_anchor(session::LiveSession& session, bool supervisor_on) {
  record::RecordFile& data = session.data;
  // Leaves before `sent_pins` is touched, so no block is recorded as sent that never went out.
  if (!session::session_supports_answer_key(data.allowed_effects, "pin")) return {};
  std::vector<Block> blocks;
  if (supervisor_on) {
    const record::ResolvedTask* task = data.turn.gate_task ? &*data.turn.gate_task : nullptr;
    const std::vector<std::string>& rules = data.info.session_rules;
    // A task that forbids verification overrides the session's policy, even one that allows it;
    // otherwise the session's policy holds.
    const record::VerificationPolicy policy =
        task && task->forbids_verification ? record::VerificationPolicy::Forbidden : data.info.verification_policy;

    std::optional<std::string> request;
    // The resolved request is preferred; a blank one counts as missing and the last user message
    // is used.
    if (task && !utf8::trim_space(task->resolved_request).empty()) {
      request = std::string(utf8::trim_space(task->resolved_request));
    } else {
      request = session::last_user_request_text(data.messages);
    }
    std::vector<std::string> excerpts = request ? select_request_excerpts(*request) : std::vector<std::string>{};
    if (task) {
      const std::string own_words = session::last_user_request_text(data.messages).value_or(task->original_request);
      for (const std::string& item : resolve::collect_matching_short_items(own_words, task->operational_constraints)) {
        // Tops the list up to eight, the same number select_request_excerpts stops at.
        if (excerpts.size() > 7) break;
        if (!contains(excerpts, item)) excerpts.push_back(item);
      }
    }
    // A standing rule is already shown in its own block. This runs after the topping up, so the
    // places freed are not refilled: eight excerpts with two rules among them leave six.
    std::erase_if(excerpts, [&](const std::string& text) { return contains(rules, text); });

    const std::vector<std::string> no_texts;
    const std::vector<std::string>& conditions = task ? task->evidence_conditions : no_texts;
    std::vector<std::string> checklist;
    if (!conditions.empty()) {
      for (const std::string& condition : conditions)
        if (!contains(rules, condition)) checklist.push_back(condition);
    } else {
      // Copied rather than moved, because `excerpts` is still needed to render the text below.
      checklist = excerpts;
    }

    Block session_rules{"session_rules", render_anchor_body(rules, record::VerificationPolicy::Unspecified), {}, false};
    // Items carry the rule as it was written; only the rendered text is escaped.
    for (const std::string& rule : rules) session_rules.items.push_back(PinItemWire{rule, std::nullopt, false});
    blocks.push_back(std::move(session_rules));

    // Unnamed targets appear in the text alone and get no item.
    Block list{"checklist", render_checklist_text(conditions, excerpts, task ? task->unnamed_targets : no_texts), {},
               false};
    for (std::string& item : checklist) list.items.push_back(PinItemWire{std::move(item), std::nullopt, true});
    blocks.push_back(std::move(list));

    // An unspecified policy gives no text and no item, which withdraws a boundary sent earlier.
    Block boundary{"verification_policy", render_anchor_body({}, policy), {}, false};
    if (policy == record::VerificationPolicy::Forbidden) {
      boundary.items.push_back(verification_policy_item(kForbiddenPolicySentence));
    } else if (policy == record::VerificationPolicy::Allowed) {
      boundary.items.push_back(verification_policy_item(kAllowedPolicySentence));
    }
    blocks.push_back(std::move(boundary));
  }
  // Added whether or not the supervisor is on, and last, so a block newly pinned before it moves
  // it back to the end.
  if (auto protocol = protocol_block(session.id)) blocks.push_back(std::move(*protocol));
  // A block without text carries no items.
  for (Block& block : blocks)
    if (!block.text) block.items.clear();
  return diff_pins(blocks, data.sent_pins);
}

}  // namespace wendro::supervisor::recite
