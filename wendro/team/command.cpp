/*
 * Turns a parsed `team` command line into server calls and printed text. `run_team_command` first
 * settles the address and key, then visits the subcommand with `Run`, whose overload builds a
 * client, makes its calls and hands the answer to the printers. An error at any step returns at
 * once, so nothing later is sent or printed. Lesson and rule subcommands use the key of the chosen
 * entry, while people and key subcommands use the admin key from the environment.
 */
#include "wendro/team/command.hpp"

#include <cstdlib>
#include <type_traits>

#include <fmt/format.h>

#include "wendro/config/remote_key.hpp"
#include "wendro/core/utf8.hpp"
#include "wendro/team/command_print.hpp"

namespace wendro::team {

namespace {

// Carries a client result over to the program's general result: kind and status are dropped and
// the message alone survives. The void case needs its own branch, because an empty result has no
// value to move out.
template <typename T>
Result<T> from_team(TeamResult<T> result) {
  if (!result) return fail(result.error().to_error());
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return std::move(*result);
  }
}

std::optional<std::string> admin_key_variable() {
  // The string copy gives `getenv` a terminated name, which a `string_view` does not promise, and
  // it lives until the call returns. A variable set to nothing comes back as an empty string
  // rather than none; `admin_team_client` refuses both with the same text.
  const char* value = std::getenv(std::string(kAdminKeyVariable).c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

// GET of a list and its strict reader; an unreadable answer names the reader's message.
template <typename T>
Result<T> get_list(const TeamClient& client, const Segments& segments, const QueryPairs& query,
                   Result<T> (*reader)(std::string_view)) {
  auto body = team_get_body(client, segments, query);
  if (!body) return fail(body.error().to_error());
  auto list = reader(*body);
  if (!list) return fail(unreadable_answer(list.error().to_string()).to_error());
  return std::move(*list);
}

// The context of one run, with an overload per subcommand. `std::visit` needs an overload for each
// alternative of `TeamCommand`, so a new subcommand without one does not compile. The references
// are borrowed, so the object must not outlive the arguments and target it was built from.
struct Run {
  const TeamArgs& args;
  const TeamTarget& target;
  bool color;

  Status success(const std::string& sentence) const { return print_team_success(args.json, color, sentence); }

  Status operator()(const subcommand::Lessons& c) const {
    QueryPairs query;
    if (c.project) {
      // Resolved before the client is built, so a mistyped project is reported without a request
      // and ahead of a missing key.
      auto key = resolve_project_key(*c.project);
      if (!key) return fail(key.error());
      query.emplace_back("project", *key);
    }
    auto client = person_team_client(target);
    if (!client) return fail(client.error());
    auto list = get_list<LessonList>(*client, {"lessons"}, query, &deserialize_lesson_list);
    if (!list) return fail(list.error());
    return print_lesson_list(args.json, *list, color);
  }
  Status operator()(const subcommand::Flag& c) const {
    auto client = person_team_client(target);
    if (!client) return fail(client.error());
    // A failed call returns here, so the confirmation is printed only after the server has
    // answered with success.
    if (auto done = from_team(team_post_empty(*client, {"lessons", c.id, "flag"})); !done) return done;
    return success(fmt::format("Marked lesson {} as wrong.", c.id));
  }
  Status operator()(const subcommand::Delete& c) const {
    auto client = person_team_client(target);
    if (!client) return fail(client.error());
    if (auto done = from_team(team_delete(*client, {"lessons", c.id})); !done) return done;
    return success(fmt::format("Deleted lesson {}.", c.id));
  }
  Status operator()(const subcommand::Rules&) const {
    auto client = person_team_client(target);
    if (!client) return fail(client.error());
    auto list = get_list<RuleList>(*client, {"rules"}, {}, &deserialize_rule_list);
    if (!list) return fail(list.error());
    return print_rule_list(args.json, *list, color);
  }
  Status operator()(const subcommand::Retire& c) const {
    auto client = person_team_client(target);
    if (!client) return fail(client.error());
    if (auto done = from_team(team_post_empty(*client, {"rules", c.id, "retire"})); !done) return done;
    return success(fmt::format("Retired rule {}.", c.id));
  }
  Status operator()(const subcommand::People&) const {
    auto client = admin_team_client(target, admin_key_variable());
    if (!client) return fail(client.error());
    auto people = from_team(get_people_list(*client, {"people"}));
    if (!people) return fail(people.error());
    // The call yields a bare vector; it is wrapped in the record again because the printer's JSON
    // form writes the whole record.
    return print_people_list(args.json, PeopleList{std::move(*people)}, color);
  }
  Status operator()(const subcommand::Add& c) const {
    auto client = admin_team_client(target, admin_key_variable());
    if (!client) return fail(client.error());
    auto body = codec::to_json_text(NewPerson{c.name});
    if (!body) return fail(body.error());
    auto issued = from_team(send_for_issued_key(*client, {"people"}, std::move(*body)));
    if (!issued) return fail(issued.error());
    return print_issued_key(args.json, color, "Added", *issued);
  }
  Status operator()(const subcommand::Remove& c) const {
    auto client = admin_team_client(target, admin_key_variable());
    if (!client) return fail(client.error());
    // The path needs an id, but the user may have typed a name, so the list is fetched first. That
    // record also supplies the name for the confirmation, where its control characters are
    // replaced because it is server text.
    auto person = find_person(*client, c.person);
    if (!person) return fail(person.error());
    if (auto done = from_team(team_delete(*client, {"people", person->id})); !done) return done;
    return success(fmt::format("Removed {} and revoked their keys.", utf8::replace_controls(person->name)));
  }
  Status operator()(const subcommand::Key& c) const {
    auto client = admin_team_client(target, admin_key_variable());
    if (!client) return fail(client.error());
    auto person = find_person(*client, c.person);
    if (!person) return fail(person.error());
    // Unlike `Add`, no body is passed: the id in the path already says whose key is wanted.
    auto issued = from_team(send_for_issued_key(*client, {"people", person->id, "keys"}, std::nullopt));
    if (!issued) return fail(issued.error());
    return print_issued_key(args.json, color, "Issued a new key for", *issued);
  }
  Status operator()(const subcommand::Revoke& c) const {
    auto client = admin_team_client(target, admin_key_variable());
    if (!client) return fail(client.error());
    if (auto done = from_team(team_delete(*client, {"keys", c.key})); !done) return done;
    return success(fmt::format("Revoked key {}.", c.key));
  }

  static Result<PersonView> find_person(const TeamClient& client, std::string_view typed) {
    auto people = from_team(get_people_list(client, {"people"}));
    if (!people) return fail(people.error());
    return resolve_person(*people, typed);
  }
};

}  // namespace

std::string listed_team_names(const std::vector<config::TeamLink>& teams) {
  std::string out;
  for (const config::TeamLink& link : teams) {
    if (!out.empty()) out += ", ";
    out += "`" + link.name + "`";
  }
  return out;
}

// Without `team`, a single entry is taken, and several entries are an error even when `url` is
// given. A `team` that matches no entry falls back to `url` with no key. Once an entry is chosen,
// `url` replaces its address but not its key: an entry with address `A` and key `K`, called with
// `url` `B`, gives `B` and `K`.
Result<TeamTarget> choose_team_target(const std::vector<config::TeamLink>& teams,
                                      const std::optional<std::string>& team, const std::optional<std::string>& url) {
  // Points into `teams`; the returned target holds its own copies, so it does not depend on that
  // list.
  const config::TeamLink* chosen = nullptr;
  if (!team) {
    if (teams.empty()) {
      if (url) return TeamTarget{*url, std::nullopt};
      return fail("no [[teams]] entry is listed: add one, or pass --url for an admin call");
    }
    if (teams.size() > 1)
      return fail(fmt::format("several teams are listed ({}): choose one with --team", listed_team_names(teams)));
    chosen = &teams.front();
  } else {
    for (const config::TeamLink& link : teams) {
      if (link.name == *team) {
        // When two entries share a name, the first in the list wins.
        chosen = &link;
        break;
      }
    }
    if (chosen == nullptr) {
      if (url) return TeamTarget{*url, std::nullopt};
      if (teams.empty()) return fail(fmt::format("no [[teams]] entry is named `{}`; none is listed", *team));
      return fail(fmt::format("no [[teams]] entry is named `{}`; listed: {}", *team, listed_team_names(teams)));
    }
  }
  return TeamTarget{url ? *url : chosen->url, chosen->key};
}

Result<TeamClient> person_team_client(const TeamTarget& target) {
  // A target made from `url` alone has no key and stops here, before the optional is read.
  if (!target.key) return fail("this command needs a person's key: add a [[teams]] entry for the server");
  return new_team_client(target.url, *target.key);
}

Result<TeamClient> admin_team_client(const TeamTarget& target, const std::optional<std::string>& admin_key) {
  // Unset, invalid and blank values all fall through to the one error below. A value of `  abc`
  // with a line feed after it is sent as `abc`.
  if (admin_key && utf8::valid(*admin_key)) {
    const std::string_view trimmed = utf8::trim_space(*admin_key);
    if (!trimmed.empty()) return new_team_client(target.url, trimmed);
  }
  return fail(fmt::format("this command needs the admin key: set {}", kAdminKeyVariable));
}

Result<std::string> resolve_project_key(std::string_view project) {
  if (auto key = config::project_key_from_remote(project)) return std::move(*key);
  if (auto key = config::project_key_from_remote("https://" + std::string(project))) return std::move(*key);
  return fail(fmt::format("`{}` is not a Git remote, such as git@git.example.com:owner/repo.git", project));
}

Result<PersonView> resolve_person(const std::vector<PersonView>& people, std::string_view typed) {
  // Ids get a full pass before names are looked at, so a person named like another person's id
  // cannot be picked in that one's place.
  for (const PersonView& person : people)
    if (person.id == typed) return person;
  const PersonView* match = nullptr;
  for (const PersonView& person : people) {
    if (person.name != typed) continue;
    // The scan goes on after a first match to find a namesake. Stopping early would let `remove`
    // or `key` act on whichever of the two is listed first.
    if (match != nullptr)
      return fail(fmt::format("more than one person is named `{}`: use the id that `people` shows", typed));
    match = &person;
  }
  if (match == nullptr) return fail(fmt::format("no person has the id or name `{}`", typed));
  return *match;
}

Status run_team_command(const TeamArgs& args, const config::ConfigFile& config, bool color) {
  // The target stays in this frame during the visit, because `Run` holds a reference to it.
  auto target = choose_team_target(config.teams, args.team, args.url);
  if (!target) return fail(target.error());
  return std::visit(Run{args, *target, color}, args.command);
}

}  // namespace wendro::team
