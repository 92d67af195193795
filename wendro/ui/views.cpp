/*
 * Turns the view records into compact JSON text. For most types a Record specialization pairs JSON
 * keys with member pointers, and the codec's writer follows that table. The timeline variant and
 * the overview have a JSON shape that differs from their C++ shape, so they get a hand-written
 * Codec instead. The to_json overloads at the end go through written, which picks the Codec for
 * the type and reaches nested records from there. The specializations stand above that code
 * because C++ needs them declared before their first use.
 */
#include "wendro/ui/views.hpp"

#include "wendro/codec/codec.hpp"

// The views' layouts: one field table per record, written by the codec's
// writer (a cost that is not finite is null there).
namespace wendro::codec {

using activity::CheckCounts;
using ui::LessonRef;
using ui::MissedItem;
using ui::RuleRef;
using ui::SessionSummary;
namespace timeline = ui::timeline;

// The keys are the same four words that Enum<CheckVerdict> gives the verdicts, so a page can match
// a count to a verdict. Three passes and one gap give
// {"pass":3,"gaps":1,"unsettled":0,"indeterminate":0}.
template <>
struct Record<CheckCounts> {
  using R = CheckCounts;
  static constexpr std::string_view display = "CheckCounts";
  static constexpr auto fields = std::tuple{required("pass", &R::pass), required("gaps", &R::gaps),
                                            required("unsettled", &R::unsettled),
                                            required("indeterminate", &R::indeterminate)};
};

// Shared by the given, stored and missed timeline entries and by MissedItem, so a changed key
// shows up in all four places.
template <>
struct Record<LessonRef> {
  static constexpr std::string_view display = "LessonRef";
  static constexpr auto fields = std::tuple{required("id", &LessonRef::id), optional("title", &LessonRef::title),
                                            optional("scope", &LessonRef::scope)};
};

// Used for the rules of a given entry. A stopped entry does not nest this record: it carries its
// rule and name as flat fields.
template <>
struct Record<RuleRef> {
  static constexpr std::string_view display = "RuleRef";
  static constexpr auto fields = std::tuple{required("id", &RuleRef::id), optional("name", &RuleRef::name)};
};

// The probe of the team address check reads `mode` back from this answer, so that key is a
// contract between server and client.
template <>
struct Record<ui::Me> {
  using R = ui::Me;
  static constexpr std::string_view display = "Me";
  static constexpr auto fields = std::tuple{required("mode", &R::mode), optional("person", &R::person),
                                            required("admin", &R::admin), optional("people", &R::people),
                                            required("version", &R::version)};
};

// Written in two places: as an element of SessionList and as the `summary` of SessionDetail. A
// field added here appears in both.
template <>
struct Record<SessionSummary> {
  using R = SessionSummary;
  static constexpr std::string_view display = "SessionSummary";
  // A tuple and not an array, because the member pointers have different types. Being constexpr,
  // the table is built at compile time.
  static constexpr auto fields = std::tuple{
      required("session", &R::session),
      optional("project", &R::project),
      optional("person", &R::person),
      optional("client", &R::client),
      optional("model", &R::model),
      required("first", &R::first),
      required("last", &R::last),
      required("turns", &R::turns),
      required("checks", &R::checks),
      required("sent_back", &R::sent_back),
      required("fixed", &R::fixed),
      required("calls_stopped", &R::calls_stopped),
      required("lessons_given", &R::lessons_given),
      required("rules_applied", &R::rules_applied),
      required("lessons_missed", &R::lessons_missed),
      required("cost", &R::cost),
      required("errors", &R::errors),
  };
};

// The array sits inside an object, so an empty list is {"sessions":[]} and not a bare [].
template <>
struct Record<ui::SessionList> {
  static constexpr std::string_view display = "SessionList";
  static constexpr auto fields = std::tuple{required("sessions", &ui::SessionList::sessions)};
};

// The timeline entries: each an object whose "kind" comes first.
template <>
struct Record<timeline::Event> {
  using R = timeline::Event;
  // The tag is kept out of the field table. Codec<ui::TimelineEntry> writes it ahead of the
  // fields, so listing it below as well would give the key twice.
  static constexpr std::string_view kind = "event";
  static constexpr std::string_view display = "Event";
  static constexpr auto fields = std::tuple{required("at", &R::at),           required("event", &R::event),
                                            required("ms", &R::ms),           required("effects", &R::effects),
                                            optional("error", &R::error),     required("tools", &R::tools)};
};

template <>
struct Record<timeline::Call> {
  using R = timeline::Call;
  static constexpr std::string_view kind = "call";
  static constexpr std::string_view display = "Call";
  static constexpr auto fields = std::tuple{
      required("at", &R::at),
      required("purpose", &R::purpose),
      optional("model", &R::model),
      required("tokens_in", &R::tokens_in),
      required("tokens_out", &R::tokens_out),
      required("cost", &R::cost),
      required("ms", &R::ms),
      required("failed", &R::failed),
      required("waited", &R::waited),
      required("tools", &R::tools),
  };
};

// The verdict is an enum; its words come from Enum<CheckVerdict> in views.hpp, whose names stand
// in the order of the enumerators. Reordering one without the other would mislabel verdicts.
template <>
struct Record<timeline::Check> {
  using R = timeline::Check;
  static constexpr std::string_view kind = "check";
  static constexpr std::string_view display = "Check";
  static constexpr auto fields =
      std::tuple{required("at", &R::at), required("verdict", &R::verdict), required("findings", &R::findings)};
};

// This is the timeline entry named Result, not the Result<T> that carries a value or an error; the
// qualified name keeps the two apart.
template <>
struct Record<timeline::Result> {
  using R = timeline::Result;
  static constexpr std::string_view kind = "result";
  static constexpr std::string_view display = "Result";
  static constexpr auto fields = std::tuple{required("at", &R::at), required("mechanic", &R::mechanic),
                                            required("outcome", &R::outcome), required("count", &R::count)};
};

template <>
struct Record<timeline::Given> {
  using R = timeline::Given;
  static constexpr std::string_view kind = "given";
  static constexpr std::string_view display = "Given";
  static constexpr auto fields =
      std::tuple{required("at", &R::at), required("lessons", &R::lessons), required("rules", &R::rules)};
};

template <>
struct Record<timeline::Stored> {
  using R = timeline::Stored;
  static constexpr std::string_view kind = "stored";
  static constexpr std::string_view display = "Stored";
  static constexpr auto fields = std::tuple{required("at", &R::at), required("lessons", &R::lessons)};
};

template <>
struct Record<timeline::Stopped> {
  using R = timeline::Stopped;
  static constexpr std::string_view kind = "stopped";
  static constexpr std::string_view display = "Stopped";
  static constexpr auto fields = std::tuple{required("at", &R::at), required("rule", &R::rule),
                                            optional("name", &R::name), optional("tool", &R::tool),
                                            optional("reason", &R::reason)};
};

// Holds just a time and a lesson, since the enclosing SessionDetail already says which session it
// is. MissedItem below stands on its own and so names session and person itself.
template <>
struct Record<timeline::Missed> {
  using R = timeline::Missed;
  static constexpr std::string_view kind = "missed";
  static constexpr std::string_view display = "Missed";
  static constexpr auto fields = std::tuple{required("at", &R::at), required("lesson", &R::lesson)};
};

// The variant needs its own writer because the JSON has to say which alternative it holds. A new
// alternative needs a Record with a `kind`, or this code does not compile.
template <>
struct Codec<ui::TimelineEntry> {
  // Visits the alternative in the entry and lets its own table supply the members. A stored entry
  // comes out as {"kind":"stored","at":...,"lessons":[...]}.
  static void write(Writer& w, const ui::TimelineEntry& entry) {
    std::visit(
        [&](const auto& e) {
          w.raw(R"({"kind":)");
          // The visitor sees a const reference, while Record is specialized for the plain type;
          // decay_t strips the difference.
          w.string(Record<std::decay_t<decltype(e)>>::kind);
          // Starts as false because `kind` is already in the object. With true, the first member
          // would follow it without a comma and the JSON would be broken.
          bool first = false;
          write_record_members(w, e, first);
          w.raw('}');
        },
        entry);
  }
};

// The elements of `timeline` are variants, so they are written by the Codec above and keep the
// order of the vector.
template <>
struct Record<ui::SessionDetail> {
  using R = ui::SessionDetail;
  static constexpr std::string_view display = "SessionDetail";
  static constexpr auto fields = std::tuple{required("summary", &R::summary), required("timeline", &R::timeline)};
};

template <>
struct Record<MissedItem> {
  using R = MissedItem;
  static constexpr std::string_view display = "MissedItem";
  static constexpr auto fields = std::tuple{required("at", &R::at), required("session", &R::session),
                                            required("lesson", &R::lesson), optional("person", &R::person)};
};

template <>
struct Record<ui::MissedList> {
  static constexpr std::string_view display = "MissedList";
  static constexpr auto fields = std::tuple{required("missed", &ui::MissedList::missed)};
};

template <>
struct Record<activity::Compactions> {
  using R = activity::Compactions;
  static constexpr std::string_view display = "Compactions";
  static constexpr auto fields = std::tuple{
      required("before", &R::before),
      required("completed", &R::completed),
      required("with_open_task", &R::with_open_task),
      required("without_open_task", &R::without_open_task),
      required("results_deprioritized", &R::results_deprioritized),
  };
};

template <>
struct Record<activity::PlanChanges> {
  using R = activity::PlanChanges;
  static constexpr std::string_view display = "PlanChanges";
  static constexpr auto fields = std::tuple{required("started", &R::started), required("advanced", &R::advanced),
                                            required("revised", &R::revised), required("finished", &R::finished)};
};

template <>
struct Record<activity::OverviewDay> {
  using R = activity::OverviewDay;
  static constexpr std::string_view display = "OverviewDay";
  // The three counts marked omit_when_none lose their key when they hold no value, so a reader has
  // to expect days without them and must not take absence for zero.
  static constexpr auto fields = std::tuple{
      required("day", &R::day),
      required("sessions", &R::sessions),
      required("checks", &R::checks),
      required("sent_back", &R::sent_back),
      required("fixed", &R::fixed),
      optional("calls_stopped", &R::calls_stopped).omit_when_none(),
      optional("lessons_given", &R::lessons_given).omit_when_none(),
      optional("lessons_missed", &R::lessons_missed).omit_when_none(),
      required("cost", &R::cost),
  };
};

template <>
struct Record<activity::PurposeSpend> {
  using R = activity::PurposeSpend;
  static constexpr std::string_view display = "PurposeSpend";
  static constexpr auto fields =
      std::tuple{required("label", &R::label), required("calls", &R::calls), required("cost", &R::cost)};
};

// `by_purpose` nests PurposeSpend records, whose `calls` and `cost` use the same keys as the
// totals beside them.
template <>
struct Record<activity::Spend> {
  using R = activity::Spend;
  static constexpr std::string_view display = "Spend";
  static constexpr auto fields =
      std::tuple{required("calls", &R::calls), required("tokens_in", &R::tokens_in),
                 required("tokens_out", &R::tokens_out), required("cost", &R::cost),
                 required("by_purpose", &R::by_purpose)};
};

// The headline figures of an overview are its totals with the period's check
// counts in their place among them.
template <>
struct Codec<activity::Overview> {
  // Builds {"from","to","wins":{...},"days","spend"} by hand, because the figures inside `wins`
  // come from two places in the struct and two of them can be absent.
  static void write(Writer& w, const activity::Overview& o) {
    const auto& t = o.totals;
    bool first = true;
    w.raw('{');
    member(w, first, "from", o.from);
    member(w, first, "to", o.to);
    // The comma can be fixed text, since `from` and `to` stand before it in every case.
    w.raw(R"(,"wins":{)");
    // The inner object counts its own members, so it needs its own flag; the outer one is already
    // false and would put a comma right after the brace.
    bool wins = true;
    // These two are skipped when they hold no value. If both are absent, `sessions` is the first
    // member and the flag keeps the comma away from it. The dereference hands over the record
    // itself, not the optional.
    if (t.compactions) member(w, wins, "compactions", *t.compactions);
    if (t.plan_changes) member(w, wins, "plan_changes", *t.plan_changes);
    member(w, wins, "sessions", t.sessions);
    // Taken from the overview and not from its totals, the one figure in `wins` that is.
    member(w, wins, "checks", o.checks);
    member(w, wins, "sent_back", t.sent_back);
    member(w, wins, "fixed", t.fixed);
    member(w, wins, "calls_stopped", t.calls_stopped);
    member(w, wins, "lessons_given", t.lessons_given);
    member(w, wins, "lessons_saved", t.lessons_saved);
    member(w, wins, "lessons_missed", t.lessons_missed);
    member(w, wins, "tokens_saved", t.tokens_saved);
    member(w, wins, "saved_worth", t.saved_worth);
    w.raw('}');
    // Back in the outer object: `first` has been false since `from`, so the comma after the closed
    // `wins` comes by itself.
    member(w, first, "days", o.days);
    member(w, first, "spend", o.spend);
    w.raw('}');
  }

 private:
  // Writes one key and value, with a comma before it unless it is the first. The flag is passed by
  // reference, so a run of calls on one object shares it.
  template <typename M>
  static void member(Writer& w, bool& first, std::string_view key, const M& value) {
    if (!first) w.raw(',');
    first = false;
    w.key(key);
    Codec<M>::write(w, value);
  }
};

}  // namespace wendro::codec

namespace wendro::ui {

namespace {

// Lets a Writer fill a local string and returns it. Whether the type has a hand-written Codec or a
// field table makes no difference here.
template <typename T>
std::string written(const T& value) {
  std::string out;
  codec::Writer w(out);
  codec::Codec<T>::write(w, value);
  return out;
}

}  // namespace

std::string to_json(const Me& me) { return written(me); }
// LessonList is a record of the team API, which is why no table for it stands above.
std::string to_json(const LessonList& list) { return written(list); }
std::string to_json(const SessionList& list) { return written(list); }
std::string to_json(const SessionDetail& detail) { return written(detail); }
std::string to_json(const MissedList& list) { return written(list); }
std::string to_json(const activity::Overview& overview) { return written(overview); }

}  // namespace wendro::ui
