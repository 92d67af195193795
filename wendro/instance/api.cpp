/*
 * Answers the calls of the team API: it finds out who holds the key, matches the method and path
 * against the known calls, checks the caller's kind and the input, and turns the result into a
 * status and JSON. Work on the store goes through run_store_work to a fixed pool of threads while
 * the calling thread waits for the result. Failures travel as ApiFailure values with their own
 * status, so a route stops at the first one and passes it on. Background work on a new lesson
 * starts only after it was stored.
 */
#include "wendro/instance/api.hpp"

#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "wendro/codec/codec.hpp"
#include "wendro/config/remote_key.hpp"
#include "wendro/core/version.hpp"
#include "wendro/memory/store.hpp"
#include "wendro/instance/views.hpp"
#include "wendro/supervisor/rule_checks/call_paths.hpp"
#include "wendro/ui/views.hpp"

namespace wendro::instance {

struct PersonBody {
  std::string name;
};
struct NewLessonBody {
  std::string project;
  Scope scope = Scope::local;
  // Kept as raw JSON because the route takes `role` and `project` out of it before
  // memory::deserialize_lesson reads the rest.
  codec::JsonValue lesson;
};
struct GradeBody {
  double outcome = 0;
  std::map<std::string, bool> applies;
};
struct VerdictBody {
  std::string session;
  // Absent is a third state beside true and false: the report came without a verdict.
  std::optional<bool> passed;
  std::uint32_t api_calls = 0;
  std::vector<std::string> used, shadowed;
  std::optional<GradeBody> grade;
};
struct InjectionBody {
  std::string session, project;
  std::vector<std::string> lessons, rules, denied, missed;
};

}  // namespace wendro::instance

namespace wendro::codec {
using namespace wendro::instance;
template <>
struct Enum<Scope> {
  static constexpr std::array<std::string_view, 4> names = {"local", "global", "team_project", "team"};
};
template <>
struct Record<PersonBody> {
  static constexpr std::string_view display = "NewPerson";
  static constexpr auto fields = std::tuple{required("name", &PersonBody::name)};
};
template <>
struct Record<NewLessonBody> {
  static constexpr std::string_view display = "NewLesson";
  static constexpr auto fields = std::tuple{required("project", &NewLessonBody::project),
                                            required("scope", &NewLessonBody::scope),
                                            required("lesson", &NewLessonBody::lesson)};
};
template <>
struct Record<GradeBody> {
  static constexpr std::string_view display = "TurnGrade";
  static constexpr auto fields =
      std::tuple{required("outcome", &GradeBody::outcome), required("applies", &GradeBody::applies)};
};
template <>
struct Record<VerdictBody> {
  static constexpr std::string_view display = "VerdictReport";
  static constexpr auto fields = std::tuple{
      required("session", &VerdictBody::session),   optional("passed", &VerdictBody::passed),
      required("api_calls", &VerdictBody::api_calls), required("used", &VerdictBody::used),
      required("shadowed", &VerdictBody::shadowed), optional("grade", &VerdictBody::grade)};
};
template <>
struct Record<InjectionBody> {
  static constexpr std::string_view display = "InjectionReport";
  static constexpr auto fields = std::tuple{
      required("session", &InjectionBody::session), required("project", &InjectionBody::project),
      required("lessons", &InjectionBody::lessons), required("rules", &InjectionBody::rules),
      required("denied", &InjectionBody::denied),   required("missed", &InjectionBody::missed)};
};
}  // namespace wendro::codec

namespace wendro::instance {

namespace {

using json = nlohmann::ordered_json;

ApiAnswer failure_answer(const ApiFailure& failure) {
  return ApiAnswer{failure.status, ui::api_error_json(ui::ApiError{failure.message})};
}
ApiAnswer refuse(std::uint16_t status, std::string message) {
  return failure_answer(ui::new_api_failure(status, std::move(message)));
}

// A small pool for the store work, so that database and file work never runs
// on the threads that serve connections.
class StorePool {
 public:
  // The threads are detached and loop for ever, using the pool's mutex and queue through `this`,
  // so a StorePool must never be destroyed once it was built with threads.
  explicit StorePool(std::size_t threads) {
    for (std::size_t i = 0; i < threads; ++i)
      std::thread([this] {
        for (;;) {
          std::function<void()> job;
          {
            std::unique_lock lock(mutex_);
            // The predicate covers both spurious wake-ups and a job that was posted before this
            // thread began to wait.
            ready_.wait(lock, [&] { return !jobs_.empty(); });
            job = std::move(jobs_.front());
            jobs_.pop_front();
          }
          // Runs without the lock, so that other threads can take jobs meanwhile. An exception
          // leaving a job would end the process; run_store_work wraps its work in a packaged_task,
          // which stores the exception for the waiting caller.
          job();
        }
      }).detach();
  }
  void post(std::function<void()> job) {
    {
      std::lock_guard lock(mutex_);
      jobs_.push_back(std::move(job));
    }
    ready_.notify_one();
  }

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::function<void()>> jobs_;
};

// The pool is allocated once and never deleted, because its detached threads may still be using it
// while static objects are destroyed at exit.
StorePool& store_pool() {
  static StorePool* pool = new StorePool(8);
  return *pool;
}

// Runs `work` on the pool and blocks until it is done. Do not call it from inside a pool job: if
// all eight threads waited like that, none would be left to run the inner jobs.
template <typename T>
Step<T> run_store_work(std::function<Step<T>()> work) {
  // std::function needs a callable that can be copied and a packaged_task can only be moved, so
  // the job holds it through a shared pointer.
  auto task = std::make_shared<std::packaged_task<Step<T>()>>(std::move(work));
  auto result = task->get_future();
  store_pool().post([task] { (*task)(); });
  try {
    // get() throws again what the work threw. A std::exception becomes an internal failure here,
    // so the route can answer it like other failures.
    return result.get();
  } catch (const std::exception& e) {
    return tl::unexpected(internal_failure(Error(e.what()).context("A call's work did not finish")));
  }
}

template <typename T>
tl::expected<T, ApiFailure> read_body(const std::string& body) {
  auto value = codec::read_json<T>(body);
  if (!value)
    return tl::unexpected(
        ui::new_api_failure(400, "The request body is not the JSON this call takes: " + value.error().to_string()));
  return std::move(*value);
}

std::optional<std::string> query_of(const TeamApiRequest& request, const std::string& name) {
  auto it = request.query.find(name);
  if (it == request.query.end()) return std::nullopt;
  return it->second;
}

// An empty value is refused like a missing one, whereas query_of keeps the two apart for callers
// that need to.
Step<std::string> required_query_param(const TeamApiRequest& request, const std::string& name) {
  auto value = query_of(request, name);
  if (!value || value->empty())
    return tl::unexpected(ui::new_api_failure(400, fmt::format("The call needs `{}` in its query.", name)));
  return *value;
}

std::string trimmed(std::string_view text) {
  const char* space = " \t\n\r\f\v";
  auto start = text.find_first_not_of(space);
  if (start == std::string_view::npos) return {};
  auto end = text.find_last_not_of(space);
  return std::string(text.substr(start, end - start + 1));
}

std::string issued_key_json(const IssuedKey& issued) {
  return json{{"person", json{{"id", issued.person_id}, {"name", issued.person_name}}},
              {"key_id", issued.key_id},
              {"key", issued.key}}
      .dump();
}

std::string people_json(const std::vector<PersonView>& people) {
  json list = json::array();
  for (const auto& p : people) {
    json keys = json::array();
    for (const auto& k : p.keys)
      keys.push_back(json{{"id", k.id},
                          {"created", k.created},
                          {"last_used", k.last_used ? json(*k.last_used) : json(nullptr)},
                          {"revoked", k.revoked ? json(*k.revoked) : json(nullptr)}});
    list.push_back(json{{"id", p.id}, {"name", p.name}, {"created", p.created}, {"keys", keys}});
  }
  // The replace handler puts the Unicode replacement character in place of invalid UTF-8; with the
  // default handler, one bad name would make dump() throw and the whole list fail.
  return json{{"people", list}}.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Looks only at whether the work failed, not at the bool itself. Routes in which false means that
// nothing was found must test for it before they call this.
ApiAnswer no_content(const Step<bool>& done) {
  if (!done) return failure_answer(done.error());
  return ApiAnswer{204, {}};
}
ApiAnswer json_answer(const Step<std::string>& text, unsigned status = 200) {
  if (!text) return failure_answer(text.error());
  return ApiAnswer{status, *text};
}

constexpr std::string_view kProjectRefusal =
    "The project is not a repository's project key, such as github.com/owner/repository.";

// The checks of a posted lesson after its body was read; an answer on refusal.
std::optional<ApiAnswer> check_new_lesson(const NewLesson& lesson) {
  if (lesson.scope == Scope::global)
    return refuse(400,
                  "A global rule stays on the person's machine; a team server takes only `local` and "
                  "`team_project` lessons.");
  if (lesson.scope == Scope::team)
    return refuse(400, "A team-wide lesson comes from two people stating the same rule; the server makes it, a call cannot.");
  if (trimmed(lesson.project).empty() || trimmed(lesson.lesson.content).empty() || trimmed(lesson.lesson.role).empty())
    return refuse(400, "A lesson needs a project, a role and content.");
  // The project must survive a round trip: read as an https remote, it has to give back exactly
  // the same key. A spelling that would be normalised to something else is refused, so one
  // repository is not stored under two names.
  auto key = config::project_key_from_remote("https://" + lesson.project);
  if (!key || *key != lesson.project || !is_plain_name(safe_folder_name(lesson.project)))
    return refuse(400, std::string(kProjectRefusal));
  if (!is_plain_name(memory::plain_role_name(lesson.lesson.role)))
    return refuse(400, "The role is not a plain name, such as developer.");
  // A lesson shared with the whole project at once must be an `orientation` or `experience` and
  // carry no user rule. An `experience` with a user rule gets 400 here, while the same lesson sent
  // as `local` passes this check.
  if (lesson.scope == Scope::team_project &&
      ((lesson.lesson.memory_type != "orientation" && lesson.lesson.memory_type != "experience") ||
       lesson.lesson.user_rule))
    return refuse(400,
                  "Only a project fact or a work memo is shared with the team at once; send a rule a person stated "
                  "as `local`.");
  return std::nullopt;
}

std::vector<std::string> split_path(std::string_view path) {
  // The version prefix is optional, and outer slashes are dropped: `/v1/rules/42/retire/` gives
  // `rules`, `42`, `retire`. Empty segments in the middle are kept, and a path with nothing left
  // gives one empty segment, which matches none of the calls.
  if (path.starts_with("/v1")) path.remove_prefix(3);
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  std::vector<std::string> segments;
  std::size_t start = 0;
  for (;;) {
    auto cut = path.find('/', start);
    segments.emplace_back(path.substr(start, cut == std::string_view::npos ? std::string_view::npos : cut - start));
    if (cut == std::string_view::npos) break;
    start = cut + 1;
  }
  return segments;
}

enum class Access { any, person, admin };

constexpr std::string_view kNoKey = "Send your key as `Authorization: Bearer <key>`.";

}  // namespace

// Gives one of three results: a refusal for a missing or rejected key, the holder of a known key,
// or neither when the lookup failed for another reason. The last case keeps a store failure from
// being reported as a wrong key.
KeyCheck check_key(InstanceStore& reader, const std::optional<std::string>& key) {
  if (!key) return {refuse(401, std::string(kNoKey)), std::nullopt};
  auto holder = find_key_holder(reader, key_hash(*key));
  if (holder) return {std::nullopt, std::move(*holder)};
  if (holder.error().status == 401) return {failure_answer(holder.error()), std::nullopt};
  return {};
}

ApiAnswer route_team_api_request(const StatePtr& state, const TeamApiRequest& request) {
  // The key is checked before the path, so an unknown path without a key gets 401 and not 404.
  if (!request.key) return refuse(401, std::string(kNoKey));
  const std::string hash = key_hash(*request.key);
  // A holder that came with the request is confirmed against the store together with the key's
  // hash; without one, the caller is looked up from the hash alone.
  auto caller = request.holder ? run_store_work<Caller>([state, holder = *request.holder, hash] {
    return confirm_caller(*state->store, holder, hash);
  })
                               : run_store_work<Caller>([state, hash] { return identify_caller(*state->store, hash); });
  if (!caller) return failure_answer(caller.error());

  const auto seg = split_path(request.path);
  const std::string& m = request.method;
  const std::size_t n = seg.size();
  // Matches the whole path: the number of segments must be equal, and `*` stands for exactly one
  // segment of any content, which the routes then read from `seg`. So `sessions` and `sessions/42`
  // are different calls.
  auto is = [&](std::initializer_list<std::string_view> words) {
    if (words.size() != n) return false;
    std::size_t i = 0;
    for (auto w : words) {
      if (w != "*" && seg[i] != w) return false;
      ++i;
    }
    return true;
  };
  // A caller without a person is the admin. Returns the refusal to send, or none if the caller may
  // go on; routes that do not ask are open to both kinds of key. The person routes dereference
  // person_of afterwards and depend on this check.
  auto access = [&](Access rule) -> std::optional<ApiAnswer> {
    const bool admin = person_of(*caller) == nullptr;
    if (rule == Access::person && admin) return refuse(403, "This call needs a person's key, not the admin key.");
    if (rule == Access::admin && !admin) return refuse(403, "Only the admin key can do this.");
    return std::nullopt;
  };
  // The jobs capture copies of the caller, the store pointer and the path segments, so they hold
  // no references into the request.
  const Caller who = *caller;
  const StorePtr store = state->store;

  if (m == "GET" && is({"me"})) {
    auto count = run_store_work<std::uint32_t>([store] { return count_active_people(*store); });
    if (!count) return failure_answer(count.error());
    ui::Me me{"team", std::nullopt, person_of(who) == nullptr, *count, std::string(kProgramVersion)};
    if (auto* p = person_of(who)) me.person = ui::PersonRef{p->id, p->name};
    return ApiAnswer{200, ui::to_json(me)};
  }
  if (m == "GET" && is({"sync"})) {
    auto project = required_query_param(request, "project");
    if (!project) return failure_answer(project.error());
    auto role = required_query_param(request, "role");
    if (!role) return failure_answer(role.error());
    return json_answer(run_store_work<std::string>(
        [state, p = *project, r = *role] { return build_sync_answer(*state, p, r); }));
  }
  if (m == "GET" && is({"rules"}))
    return json_answer(run_store_work<std::string>([state, who] { return list_team_rules(*state, who); }));
  if (m == "POST" && is({"rules", "*", "retire"}))
    return no_content(run_store_work<bool>([state, who, id = seg[1]] { return retire_team_rule(*state, who, id); }));
  if (m == "GET" && is({"lessons"})) {
    auto project = query_of(request, "project");
    // An empty `project` counts as not given, so `?project=` asks for the same list as leaving it
    // out.
    if (project && project->empty()) project.reset();
    std::string q = supervisor::rule_checks::lower_case_full(query_of(request, "q").value_or(""));
    return json_answer(run_store_work<std::string>(
        [state, who, project, q] { return list_team_lessons(*state, who, project, q); }));
  }
  if (m == "POST" && is({"lessons"})) {
    if (auto refused = access(Access::person)) return *refused;
    auto body = read_body<NewLessonBody>(request.body);
    if (!body) return failure_answer(body.error());
    // The role and project are checked below with the call's own refusals,
    // so the lesson reader sees them empty.
    nlohmann::json lesson_json = body->lesson.get();
    std::string lesson_role, lesson_project;
    if (lesson_json.is_object()) {
      // Only string values are moved out and blanked. A role of another type, or a lesson that is
      // not an object, is left for the lesson reader to judge.
      for (auto [field, out] : {std::pair{"role", &lesson_role}, std::pair{"project", &lesson_project}}) {
        auto it = lesson_json.find(field);
        if (it != lesson_json.end() && it->is_string()) {
          *out = it->get<std::string>();
          *it = "";
        }
      }
    }
    auto lesson = memory::deserialize_lesson(lesson_json.dump());
    if (!lesson)
      return refuse(400, "The request body is not the JSON this call takes: " + lesson.error().to_string());
    // Put back before the checks, so that check_new_lesson sees the role as it was sent and can
    // refuse it in its own words.
    lesson->role = lesson_role;
    lesson->project = lesson_project;
    NewLesson posted{body->project, body->scope, std::move(*lesson)};
    if (auto refused = check_new_lesson(posted)) return *refused;
    const PersonCaller person = *person_of(who);
    // These values are copied now because `posted` is moved into the job below, and they are still
    // needed afterwards to decide on the background work.
    const Scope scope = posted.scope;
    const std::string project = posted.project;
    const std::string role = memory::plain_role_name(posted.lesson.role);
    const bool has_rule = posted.lesson.user_rule.has_value();
    auto stored = run_store_work<StoredLesson>(
        [state, person, posted = std::move(posted)]() mutable { return store_posted_lesson(*state, person, posted); });
    if (!stored) return failure_answer(stored.error());
    // A lesson that was not newly stored still answers 201 with its id but starts no background
    // work. Otherwise a team_project lesson starts the rule synthesis for its role and project,
    // and a local one starts the widening only if it carries a user rule.
    if (stored->stored) {
      if (scope == Scope::team_project) start_rule_synthesis(state, role, project);
      if (scope == Scope::local && has_rule) start_widening(state, stored->id);
    }
    return ApiAnswer{201, json{{"id", stored->id}}.dump()};
  }
  if (m == "POST" && is({"lessons", "*", "flag"}))
    return no_content(run_store_work<bool>([state, who, id = seg[1]] { return flag_lesson(*state, who, id); }));
  if (m == "DELETE" && is({"lessons", "*"}))
    return no_content(run_store_work<bool>([state, who, id = seg[1]] { return delete_lesson(*state, who, id); }));
  if (m == "POST" && is({"verdicts"})) {
    if (auto refused = access(Access::person)) return *refused;
    auto body = read_body<VerdictBody>(request.body);
    if (!body) return failure_answer(body.error());
    VerdictReport report{body->session, body->passed, body->api_calls, body->used, body->shadowed, {}, {}, false};
    // Without a grade the report keeps `has_grade` false, which tells a missing grade from one
    // whose outcome is 0.
    if (body->grade) {
      report.has_grade = true;
      report.grade_outcome = body->grade->outcome;
      report.grade_applies = body->grade->applies;
    }
    return no_content(run_store_work<bool>(
        [state, id = person_of(who)->id, report] { return record_verdict_report(*state, id, report); }));
  }
  if (m == "POST" && is({"injections"})) {
    if (auto refused = access(Access::person)) return *refused;
    auto body = read_body<InjectionBody>(request.body);
    if (!body) return failure_answer(body.error());
    InjectionReport report{body->session, body->project, body->lessons, body->rules, body->denied, body->missed};
    return no_content(run_store_work<bool>(
        [state, id = person_of(who)->id, report] { return record_injection_report(*state, id, report); }));
  }
  if (m == "GET" && (is({"overview"}) || is({"sessions"}) || is({"missed"}) || is({"lessons", "*", "sessions"}))) {
    auto days = ui::parse_days_query(query_of(request, "days"));
    if (!days) return refuse(400, std::string(ui::kDaysMessage));
    if (n == 3)
      return json_answer(run_store_work<std::string>(
          [store, who, id = seg[1], d = *days] { return lesson_sessions(*store, who, id, d); }));
    auto filter = person_filter(who, request.query);
    if (!filter) return failure_answer(filter.error());
    const std::string view = seg[0];
    return json_answer(run_store_work<std::string>([store, who, view, f = *filter, d = *days]() -> Step<std::string> {
      if (view == "overview") return build_overview(*store, d, f);
      if (view == "sessions") return list_sessions(*store, d, f);
      return list_missed_lessons(*store, who, d, f);
    }));
  }
  if (m == "GET" && is({"sessions", "*"}))
    return json_answer(
        run_store_work<std::string>([store, who, id = seg[1]] { return session_detail(*store, who, id); }));
  if (m == "GET" && is({"people"})) {
    if (auto refused = access(Access::admin)) return *refused;
    auto people = run_store_work<std::vector<PersonView>>([store] { return list_people(*store); });
    if (!people) return failure_answer(people.error());
    return ApiAnswer{200, people_json(*people)};
  }
  if (m == "POST" && is({"people"})) {
    if (auto refused = access(Access::admin)) return *refused;
    auto body = read_body<PersonBody>(request.body);
    if (!body) return failure_answer(body.error());
    // Trimmed before both the test and the storing: a name of spaces is refused, and surrounding
    // spaces are not saved with the name.
    std::string name = trimmed(body->name);
    if (name.empty()) return refuse(400, "A person needs a name.");
    auto issued = run_store_work<IssuedKey>([store, name] { return add_person(*store, name); });
    if (!issued) return failure_answer(issued.error());
    return ApiAnswer{201, issued_key_json(*issued)};
  }
  if (m == "DELETE" && is({"people", "*"})) {
    if (auto refused = access(Access::admin)) return *refused;
    auto removed = run_store_work<bool>([store, id = seg[1]] { return remove_person(*store, id); });
    // Tests for success first, then for false: nothing removed becomes 404, while a failed call
    // falls through to no_content and keeps its own status.
    if (removed && !*removed) return refuse(404, "There is no such person.");
    return no_content(removed);
  }
  if (m == "POST" && is({"people", "*", "keys"})) {
    if (auto refused = access(Access::admin)) return *refused;
    auto issued = run_store_work<IssuedKey>([store, id = seg[1]] { return issue_person_key(*store, id); });
    if (!issued) return failure_answer(issued.error());
    return ApiAnswer{201, issued_key_json(*issued)};
  }
  if (m == "DELETE" && is({"keys", "*"})) {
    if (auto refused = access(Access::admin)) return *refused;
    auto revoked = run_store_work<bool>([store, id = seg[1]] { return revoke_key(*store, id); });
    // False covers both an unknown key and one revoked before, so repeating the call gives 404 and
    // not a second 204.
    if (revoked && !*revoked) return refuse(404, "There is no such key, or it was revoked already.");
    return no_content(revoked);
  }
  // Also reached when the path is known but the method is not, so such a call gets 404 and not
  // 405.
  return refuse(404, "There is no such call.");
}

}  // namespace wendro::instance
