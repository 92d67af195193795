#include "wendro/ui/views.hpp"

#include <cmath>

#include "wendro/ui/json_out.hpp"

namespace wendro::ui {

namespace {

void write_summary(JsonOut& j, const SessionSummary& s) {
  j.open_object();
  j.key("session");
  j.string(s.session);
  j.key("project");
  j.opt_string(s.project);
  j.key("person");
  j.person(s.person);
  j.key("client");
  j.opt_string(s.client);
  j.key("model");
  j.opt_string(s.model);
  j.key("first");
  j.string(s.first);
  j.key("last");
  j.string(s.last);
  j.key("turns");
  j.u64(s.turns);
  j.key("checks");
  j.checks(s.checks);
  j.key("sent_back");
  j.u64(s.sent_back);
  j.key("fixed");
  j.u64(s.fixed);
  j.key("calls_stopped");
  j.u64(s.calls_stopped);
  j.key("lessons_given");
  j.u64(s.lessons_given);
  j.key("rules_applied");
  j.u64(s.rules_applied);
  j.key("lessons_missed");
  j.u64(s.lessons_missed);
  j.key("cost");
  j.f64(s.cost);
  j.key("errors");
  j.u64(s.errors);
  j.close_object();
}

void write_entry(JsonOut& j, const TimelineEntry& entry) {
  j.open_object();
  std::visit(
      [&](const auto& e) {
        using T = std::decay_t<decltype(e)>;
        j.key("kind");
        if constexpr (std::is_same_v<T, timeline::Event>) {
          j.string("event");
          j.key("at");
          j.string(e.at);
          j.key("event");
          j.string(e.event);
          j.key("ms");
          j.u64(e.ms);
          j.key("effects");
          j.strings(e.effects);
          j.key("error");
          j.opt_string(e.error);
          j.key("tools");
          j.strings(e.tools);
        } else if constexpr (std::is_same_v<T, timeline::Call>) {
          j.string("call");
          j.key("at");
          j.string(e.at);
          j.key("purpose");
          j.string(e.purpose);
          j.key("model");
          j.opt_string(e.model);
          j.key("tokens_in");
          j.u64(e.tokens_in);
          j.key("tokens_out");
          j.u64(e.tokens_out);
          j.key("cost");
          j.f64(e.cost);
          j.key("ms");
          j.u64(e.ms);
          j.key("failed");
          j.boolean(e.failed);
          j.key("waited");
          j.boolean(e.waited);
          j.key("tools");
          j.strings(e.tools);
        } else if constexpr (std::is_same_v<T, timeline::Check>) {
          j.string("check");
          j.key("at");
          j.string(e.at);
          j.key("verdict");
          j.string(verdict_text(e.verdict));
          j.key("findings");
          j.strings(e.findings);
        } else if constexpr (std::is_same_v<T, timeline::Result>) {
          j.string("result");
          j.key("at");
          j.string(e.at);
          j.key("mechanic");
          j.string(e.mechanic);
          j.key("outcome");
          j.string(e.outcome);
          j.key("count");
          j.u64(e.count);
        } else if constexpr (std::is_same_v<T, timeline::Given>) {
          j.string("given");
          j.key("at");
          j.string(e.at);
          j.key("lessons");
          j.open_array();
          for (const auto& l : e.lessons) j.lesson_ref(l);
          j.close_array();
          j.key("rules");
          j.open_array();
          for (const auto& r : e.rules) {
            j.open_object();
            j.key("id");
            j.string(r.id);
            j.key("name");
            j.opt_string(r.name);
            j.close_object();
          }
          j.close_array();
        } else if constexpr (std::is_same_v<T, timeline::Stored>) {
          j.string("stored");
          j.key("at");
          j.string(e.at);
          j.key("lessons");
          j.open_array();
          for (const auto& l : e.lessons) j.lesson_ref(l);
          j.close_array();
        } else if constexpr (std::is_same_v<T, timeline::Stopped>) {
          j.string("stopped");
          j.key("at");
          j.string(e.at);
          j.key("rule");
          j.string(e.rule);
          j.key("name");
          j.opt_string(e.name);
          j.key("tool");
          j.opt_string(e.tool);
          j.key("reason");
          j.opt_string(e.reason);
        } else {
          j.string("missed");
          j.key("at");
          j.string(e.at);
          j.key("lesson");
          j.lesson_ref(e.lesson);
        }
      },
      entry);
  j.close_object();
}

}  // namespace

std::string_view verdict_text(CheckVerdict verdict) {
  switch (verdict) {
    case CheckVerdict::pass: return "pass";
    case CheckVerdict::gaps: return "gaps";
    case CheckVerdict::unsettled: return "unsettled";
    case CheckVerdict::indeterminate: return "indeterminate";
  }
  return "pass";
}

std::string to_json(const Me& me) {
  std::string out;
  JsonOut j(out);
  j.open_object();
  j.key("mode");
  j.string(me.mode);
  j.key("person");
  j.person(me.person);
  j.key("admin");
  j.boolean(me.admin);
  j.key("people");
  if (me.people)
    j.u64(*me.people);
  else
    j.null();
  j.key("version");
  j.string(me.version);
  j.close_object();
  return out;
}

std::string to_json(const LessonList& list) {
  std::string out;
  JsonOut j(out);
  j.open_object();
  j.key("lessons");
  j.open_array();
  for (const auto& v : list.lessons) {
    j.open_object();
    j.key("id");
    j.string(v.id);
    j.key("scope");
    j.string(codec::enum_name(v.scope));
    j.key("kind");
    j.string(v.kind);
    j.key("title");
    j.string(v.title);
    j.key("content");
    j.string(v.content);
    j.key("quote");
    j.opt_string(v.quote);
    j.key("project");
    j.opt_string(v.project);
    j.key("role");
    j.string(v.role);
    j.key("author");
    j.person(v.author);
    j.key("importance");
    j.f64(v.importance);
    j.key("use_count");
    j.u64(v.use_count);
    j.key("created");
    j.string(v.created);
    j.key("last_used");
    j.string(v.last_used);
    j.key("outcome");
    j.string(v.outcome);
    j.key("flags");
    j.u64(v.flags);
    j.key("can_delete");
    j.boolean(v.can_delete);
    j.close_object();
  }
  j.close_array();
  j.close_object();
  return out;
}

std::string to_json(const SessionList& list) {
  std::string out;
  JsonOut j(out);
  j.open_object();
  j.key("sessions");
  j.open_array();
  for (const auto& s : list.sessions) write_summary(j, s);
  j.close_array();
  j.close_object();
  return out;
}

std::string to_json(const SessionDetail& detail) {
  std::string out;
  JsonOut j(out);
  j.open_object();
  j.key("summary");
  write_summary(j, detail.summary);
  j.key("timeline");
  j.open_array();
  for (const auto& e : detail.timeline) write_entry(j, e);
  j.close_array();
  j.close_object();
  return out;
}

std::string to_json(const MissedList& list) {
  std::string out;
  JsonOut j(out);
  j.open_object();
  j.key("missed");
  j.open_array();
  for (const auto& m : list.missed) {
    j.open_object();
    j.key("at");
    j.string(m.at);
    j.key("session");
    j.string(m.session);
    j.key("lesson");
    j.lesson_ref(m.lesson);
    j.key("person");
    j.person(m.person);
    j.close_object();
  }
  j.close_array();
  j.close_object();
  return out;
}

std::string to_json(const activity::Overview& o) {
  std::string out;
  JsonOut j(out);
  const auto& t = o.totals;
  j.open_object();
  j.key("from");
  j.string(o.from);
  j.key("to");
  j.string(o.to);
  j.key("wins");
  j.open_object();
  if (t.compactions) {
    j.key("compactions");
    j.open_object();
    j.key("before");
    j.u64(t.compactions->before);
    j.key("completed");
    j.u64(t.compactions->completed);
    j.key("with_open_task");
    j.u64(t.compactions->with_open_task);
    j.key("without_open_task");
    j.u64(t.compactions->without_open_task);
    j.key("results_deprioritized");
    j.u64(t.compactions->results_deprioritized);
    j.close_object();
  }
  if (t.plan_changes) {
    j.key("plan_changes");
    j.open_object();
    j.key("started");
    j.u64(t.plan_changes->started);
    j.key("advanced");
    j.u64(t.plan_changes->advanced);
    j.key("revised");
    j.u64(t.plan_changes->revised);
    j.key("finished");
    j.u64(t.plan_changes->finished);
    j.close_object();
  }
  j.key("sessions");
  j.u64(t.sessions);
  j.key("checks");
  j.checks(o.checks);
  j.key("sent_back");
  j.u64(t.sent_back);
  j.key("fixed");
  j.u64(t.fixed);
  j.key("calls_stopped");
  j.u64(t.calls_stopped);
  j.key("lessons_given");
  j.u64(t.lessons_given);
  j.key("lessons_saved");
  j.u64(t.lessons_saved);
  j.key("lessons_missed");
  j.u64(t.lessons_missed);
  j.key("tokens_saved");
  j.u64(t.tokens_saved);
  j.key("saved_worth");
  if (t.saved_worth)
    j.f64(*t.saved_worth);
  else
    j.null();
  j.close_object();
  j.key("days");
  j.open_array();
  for (const auto& d : o.days) {
    j.open_object();
    j.key("day");
    j.string(d.day);
    j.key("sessions");
    j.u64(d.sessions);
    j.key("checks");
    j.checks(d.checks);
    j.key("sent_back");
    j.u64(d.sent_back);
    j.key("fixed");
    j.u64(d.fixed);
    if (d.calls_stopped) {
      j.key("calls_stopped");
      j.u64(*d.calls_stopped);
    }
    if (d.lessons_given) {
      j.key("lessons_given");
      j.u64(*d.lessons_given);
    }
    if (d.lessons_missed) {
      j.key("lessons_missed");
      j.u64(*d.lessons_missed);
    }
    j.key("cost");
    j.f64(d.cost);
    j.close_object();
  }
  j.close_array();
  j.key("spend");
  j.open_object();
  j.key("calls");
  j.u64(o.spend.calls);
  j.key("tokens_in");
  j.u64(o.spend.tokens_in);
  j.key("tokens_out");
  j.u64(o.spend.tokens_out);
  j.key("cost");
  j.f64(o.spend.cost);
  j.key("by_purpose");
  j.open_array();
  for (const auto& p : o.spend.by_purpose) {
    j.open_object();
    j.key("label");
    j.string(p.label);
    j.key("calls");
    j.u64(p.calls);
    j.key("cost");
    j.f64(p.cost);
    j.close_object();
  }
  j.close_array();
  j.close_object();
  j.close_object();
  return out;
}

}  // namespace wendro::ui
