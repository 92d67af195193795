/*
 * Reads a TOML file of pipes, guards, hooks and validators into a set of units whose patterns are
 * already compiled. The text is first decoded into raw structs that mirror the file, then each raw
 * unit is checked and converted, kind by kind. The first fault ends the work and no partial set is
 * returned. Reading from a path adds the declaring folder to the units that run something. The
 * compiled matches are later tested against a tool name and its JSON input.
 */
#include "wendro/config/guardrail_rules.hpp"

#include <re2/re2.h>

#include <nlohmann/json.hpp>

#include "wendro/codec/codec.hpp"
#include "wendro/config/text.hpp"
#include "wendro/core/files.hpp"
#include "wendro/toml/read.hpp"

namespace wendro::config {

namespace {

// `has`: none, one name or several names.
struct HasField {
  std::vector<std::string> names;
};

// In pipes and validators `match` is a plain regex, while in guards and hooks it is a target such
// as `name(arg=regex)`; the two go through different parsers.
struct RawPipe {
  std::string name;
  std::string command;
  std::optional<std::string> match;
  PipeWhen when = PipeWhen::any;
  std::vector<std::string> roles;
};

struct RawGuard {
  std::string match;
  std::optional<HasField> has;
  // Each entry is a target with a sign in front: `+` for the list of present ones, `-` for the
  // absent ones.
  std::vector<std::string> when;
  std::string message;
};

// Hooks have no name, so no duplicate check applies to them.
struct RawHook {
  std::optional<std::string> match;
  std::optional<std::string> result;
  HookOn on = HookOn::any;
  std::string script;
};

struct RawValidator {
  std::string name;
  std::optional<std::string> match;
  std::vector<std::string> when;
  std::vector<std::string> roles;
  std::string script;
};

struct RawFile {
  std::vector<RawPipe> pipe;
  std::vector<RawGuard> guard;
  std::vector<RawHook> hook;
  std::vector<RawValidator> validator;
};

}  // namespace

}  // namespace wendro::config

namespace wendro::codec {

// The array gives names without their enumerators, so a name's position is all that ties it to
// one; keep the order in step with the enum.
template <>
struct Enum<config::PipeWhen> {
  static constexpr std::array<std::string_view, 2> names{"first", "any"};
};
template <>
struct Enum<config::HookOn> {
  static constexpr std::array<std::string_view, 3> names{"success", "error", "any"};
};

// Accepts a single string or a list of strings, and writes a list in both cases: `"a"` is written
// back as `["a"]`.
template <>
struct Codec<config::HasField> {
  static constexpr std::string_view expecting = "data did not match any variant of untagged enum HasField";
  static ReadResult<void> read(Source& src, config::HasField& out) {
    // The value is read whole as JSON first, because its type decides which form it has.
    auto value = src.read_generic();
    if (!value) return read_fail(std::move(value.error()));
    const nlohmann::json& v = value->get();
    if (v.is_string()) {
      out.names = {v.get<std::string>()};
      return {};
    }
    if (v.is_array()) {
      // Drops names already in `out`, which the loop would otherwise add to. An empty list is
      // accepted and gives no names.
      out.names.clear();
      for (const auto& item : v) {
        if (!item.is_string()) return read_fail(std::string(expecting));
        out.names.push_back(item.get<std::string>());
      }
      return {};
    }
    return read_fail(std::string(expecting));
  }
  static void write(Writer& w, const config::HasField& value) {
    Codec<std::vector<std::string>>::write(w, value.names);
  }
};

// `required` covers only a key that is left out; a name or command that is present but blank is
// refused later, in check_named_unit.
template <>
struct Record<config::RawPipe> {
  using T = config::RawPipe;
  static constexpr std::string_view display = "RawPipe";
  static constexpr auto fields = std::tuple{
      required("name", &T::name),
      required("command", &T::command),
      defaulted("match", &T::match),
      defaulted("when", &T::when, +[] { return config::PipeWhen::any; }),
      defaulted("roles", &T::roles),
  };
};

template <>
struct Record<config::RawGuard> {
  using T = config::RawGuard;
  static constexpr std::string_view display = "RawGuard";
  static constexpr auto fields = std::tuple{
      required("match", &T::match),
      defaulted("has", &T::has),
      defaulted("when", &T::when),
      required("message", &T::message),
  };
};

template <>
struct Record<config::RawHook> {
  using T = config::RawHook;
  static constexpr std::string_view display = "RawHook";
  static constexpr auto fields = std::tuple{
      defaulted("match", &T::match),
      defaulted("result", &T::result),
      defaulted("on", &T::on, +[] { return config::HookOn::any; }),
      required("script", &T::script),
  };
};

template <>
struct Record<config::RawValidator> {
  using T = config::RawValidator;
  static constexpr std::string_view display = "RawValidator";
  static constexpr auto fields = std::tuple{
      required("name", &T::name),
      defaulted("match", &T::match),
      defaulted("when", &T::when),
      defaulted("roles", &T::roles),
      required("script", &T::script),
  };
};

template <>
struct Record<config::RawFile> {
  using T = config::RawFile;
  static constexpr std::string_view display = "GuardrailFile";
  static constexpr auto fields = std::tuple{
      defaulted("pipe", &T::pipe),
      defaulted("guard", &T::guard),
      defaulted("hook", &T::hook),
      defaulted("validator", &T::validator),
  };
};

}  // namespace wendro::codec

namespace wendro::config {

namespace {

std::string ticked(std::string_view text) { return "`" + std::string(text) + "`"; }

bool is_blank(std::string_view text) { return trim_unicode_space(text).empty(); }

bool is_arg_name(std::string_view text) {
  if (text.empty()) return false;
  // The loop variable is unsigned because std::isalnum is undefined for negative values, which
  // bytes above 127 can be as plain char.
  for (unsigned char c : text) {
    if (!(std::isalnum(c) || c == '_')) return false;
  }
  return true;
}

// Reads the signed history conditions of a guard (`owner` empty) or of a
// validator (`owner` names it) into the two lists.
Status read_when_entries(const std::vector<std::string>& entries, const std::string& owner,
                         std::vector<CapabilityMatch>& present, std::vector<CapabilityMatch>& absent) {
  for (const auto& entry : entries) {
    const std::string_view trimmed = trim_unicode_space(entry);
    // The sign is looked for after trimming, so leading spaces are allowed. Spaces after the sign
    // are too, as parse_capability_match trims again: `+ edit` works like `+edit`.
    if (trimmed.empty() || (trimmed.front() != '+' && trimmed.front() != '-')) {
      return fail((owner.empty() ? "" : owner + ": ") + "when entry must start with `+` or `-`: " + entry);
    }
    // For example, `-edit(path=\.md$)` goes to `absent` with capability `edit`, argument `path`
    // and pattern `\.md$`.
    auto match = parse_capability_match(trimmed.substr(1));
    if (!match) {
      return fail((owner.empty() ? "" : owner + " ") + "when " + ticked(entry) + ": " + match.error().to_string());
    }
    (trimmed.front() == '+' ? present : absent).push_back(std::move(*match));
  }
  return {};
}

// Compiles a unit's `match` regex: none when absent or empty.
Result<CompiledRegex> optional_regex(const std::optional<std::string>& text) {
  // Only a truly empty text counts as no regex. One made of spaces is compiled and looks for those
  // spaces.
  if (!text || text->empty()) return CompiledRegex{};
  return compile_regex(*text);
}

// The checks pipes and validators share: a name that is not blank and not
// used before (as written), a file to run and an optional match regex.
Result<CompiledRegex> check_named_unit(std::string_view kind, const std::string& name,
                                       std::vector<const std::string*>& earlier_names, std::string_view file_key,
                                       std::string_view file, const std::optional<std::string>& match) {
  const std::string kind_text(kind);
  if (is_blank(name)) return fail(kind_text + " missing `name`");
  for (const std::string* earlier : earlier_names) {
    if (*earlier == name) return fail("duplicate " + kind_text + " `name`: " + ticked(name));
  }
  // Keeps a pointer to the caller's string, not a copy, so that string must neither move nor
  // change until the last unit of its kind is checked.
  earlier_names.push_back(&name);
  if (is_blank(file)) return fail(kind_text + " " + ticked(name) + " missing " + ticked(file_key));
  auto regex = optional_regex(match);
  // Only a text that is there can fail to compile, so `*match` holds a value in this branch.
  if (!regex) {
    return fail(kind_text + " " + ticked(name) + ": invalid match regex " + ticked(*match) + ": " +
                regex.error().to_string());
  }
  return regex;
}

}  // namespace

// Uses RE2's syntax, which has no backreferences or lookaround; patterns with them come back as
// errors. RE2's own logging is off because the message is returned to the caller.
Result<CompiledRegex> compile_regex(std::string_view pattern) {
  RE2::Options options;
  options.set_log_errors(false);
  auto regex = std::make_shared<const RE2>(re2::StringPiece(pattern.data(), pattern.size()), options);
  if (!regex->ok()) return fail(regex->error());
  return CompiledRegex(std::move(regex));
}

// Finds the pattern anywhere in the text; to cover the whole text it needs `^` and `$`. An empty
// pattern matches everything.
bool regex_search(const re2::RE2& regex, std::string_view text) {
  return RE2::PartialMatch(re2::StringPiece(text.data(), text.size()), regex);
}

// Splits a target into capability, optional argument name and optional regex. `bash` alone gives
// no regex; `bash(cmd=^ls)` gives argument `cmd` and regex `^ls`; `bash(^ls)` gives a regex
// without an argument.
Result<CapabilityMatch> parse_capability_match(std::string_view text) {
  const std::string_view trimmed = trim_unicode_space(text);
  if (trimmed.empty()) return fail("empty target");
  // The first `(` opens the pattern and the last character must close it, so parentheses in
  // between belong to the regex: `bash((a|b))` yields `(a|b)`.
  const auto open = trimmed.find('(');
  if (open == std::string_view::npos) return CapabilityMatch{std::string(trimmed), std::nullopt, nullptr};
  if (trimmed.back() != ')') return fail("missing closing `)` in " + ticked(trimmed));
  const std::string_view capability = trim_unicode_space(trimmed.substr(0, open));
  if (capability.empty()) return fail("empty capability in " + ticked(trimmed));
  // The final `)` may be the opening one's own character only when the text
  // is a lone "(", which does not end with `)`; so open < size - 1 here.
  const std::string_view inner = trimmed.substr(open + 1, trimmed.size() - open - 2);
  std::optional<std::string> arg;
  std::string_view pattern = inner;
  // An `=` splits off an argument only when letters, digits or underscores alone stand before it.
  // `x=1` means argument `x` and pattern `1`, but `(x=1)` stays a pattern as a whole. The pattern
  // is not trimmed, so spaces in it count.
  if (const auto eq = inner.find('='); eq != std::string_view::npos && is_arg_name(inner.substr(0, eq))) {
    arg = std::string(inner.substr(0, eq));
    pattern = inner.substr(eq + 1);
  }
  auto regex = compile_regex(pattern);
  if (!regex) return fail("invalid regex " + ticked(pattern) + ": " + regex.error().to_string());
  return CapabilityMatch{std::string(capability), std::move(arg), std::move(*regex)};
}

// The tool name must equal the capability exactly, case included; without a pattern that is
// enough. Otherwise the regex is searched in the named argument or, when none is named, in the
// whole input as JSON text.
bool CapabilityMatch::matches(const std::optional<std::string>& tool, const nlohmann::json& input) const {
  if (!tool || *tool != capability) return false;
  if (!pattern) return true;
  // nlohmann's object keeps its keys sorted by bytes, so dump() is the
  // compact form with keys in ascending order.
  auto compact = [](const nlohmann::json& value) -> std::string {
    try {
      // The strict handler throws on a string that is not valid UTF-8; the text then counts as
      // empty.
      return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::strict);
    } catch (const nlohmann::json::exception&) {
      return {};
    }
  };
  std::string text;
  if (!arg) {
    text = compact(input);
  } else if (input.is_object()) {
    // A string argument is searched as it is, without quotes or escapes; another type as its JSON,
    // so true becomes `true`. A missing argument or an input that is no object leaves the text
    // empty, which a pattern such as `^$` still matches.
    if (auto it = input.find(*arg); it != input.end()) text = it->is_string() ? it->get<std::string>() : compact(*it);
  }
  return regex_search(*pattern, text);
}

// `raw` owns the strings that the name lists below point to, so it has to outlive both loops that
// use them.
Result<GuardrailSet> parse_guardrail_file(std::string_view text) {
  auto raw = toml::read_toml<RawFile>(std::string(text));
  if (!raw) return tl::unexpected(std::move(raw.error()));
  GuardrailSet set;

  std::vector<const std::string*> pipe_names;
  for (auto& p : raw->pipe) {
    auto match = check_named_unit("pipe", p.name, pipe_names, "command", p.command, p.match);
    if (!match) return tl::unexpected(std::move(match.error()));
    PipeUnit unit;
    // Copied, not moved: `pipe_names` still points to `p.name`, and a moved-from name would spoil
    // the duplicate check for later pipes.
    unit.name = p.name;
    unit.command = p.command;
    unit.roles = p.roles;
    unit.when = p.when;
    unit.match = std::move(*match);
    set.pipes.push_back(std::move(unit));
  }

  for (auto& g : raw->guard) {
    auto match = parse_capability_match(g.match);
    if (!match) return fail("guard " + ticked(g.match) + ": invalid match: " + match.error().to_string());
    GuardUnit unit;
    unit.match = std::move(*match);
    // The empty owner means that an error in a guard's `when` does not say which guard it is in.
    if (auto when = read_when_entries(g.when, "", unit.when_present, unit.when_absent); !when) {
      return tl::unexpected(std::move(when.error()));
    }
    if (g.has) unit.has = std::move(g.has->names);
    unit.message = std::move(g.message);
    set.guards.push_back(std::move(unit));
  }

  for (auto& h : raw->hook) {
    HookUnit unit;
    // A blank match counts as absent here, whereas a guard's blank match is an error.
    if (h.match && !is_blank(*h.match)) {
      auto match = parse_capability_match(*h.match);
      if (!match) return fail("hook " + ticked(*h.match) + ": invalid match: " + match.error().to_string());
      unit.match = std::move(*match);
    }
    // A `result` that is present is compiled even when empty, and an empty regex matches any text.
    if (h.result) {
      auto result = compile_regex(*h.result);
      if (!result) return fail("hook: invalid result regex " + ticked(*h.result) + ": " + result.error().to_string());
      unit.result = std::move(*result);
    }
    if (is_blank(h.script)) return fail("hook missing `script`");
    unit.script = std::move(h.script);
    unit.on = h.on;
    set.hooks.push_back(std::move(unit));
  }

  // A list of its own, so a validator may share its name with a pipe.
  std::vector<const std::string*> validator_names;
  for (auto& v : raw->validator) {
    auto match = check_named_unit("validator", v.name, validator_names, "script", v.script, v.match);
    if (!match) return tl::unexpected(std::move(match.error()));
    ValidatorUnit unit;
    if (auto when = read_when_entries(v.when, "validator " + ticked(v.name), unit.when_present, unit.when_absent);
        !when) {
      return tl::unexpected(std::move(when.error()));
    }
    // Copied for the same reason as a pipe's name: `validator_names` points to the original.
    unit.name = v.name;
    unit.roles = v.roles;
    unit.script = v.script;
    unit.match = std::move(*match);
    set.validators.push_back(std::move(unit));
  }
  return set;
}

Result<GuardrailSet> read_guardrail_file(const std::filesystem::path& path) {
  auto text = files::read_file(path, {.max_size = files::kSettingsFileLimit});
  if (!text) return tl::unexpected(std::move(text.error()));
  auto set = parse_guardrail_file(*text);
  // Only parse errors get the path added here; a read error is passed on as it came.
  if (!set) return tl::unexpected(std::move(set.error().context("Failed to parse " + path.string())));
  std::error_code ec;
  auto absolute = std::filesystem::absolute(path, ec);
  // Falls back to the path as given when no absolute one can be made. Normalising works on the
  // text alone and does not follow links: `rules/../guard.toml` in `/w` gives the folder `/w`.
  const auto folder = (ec ? path : absolute).lexically_normal().parent_path();
  // Guards get no folder, as they carry a message and no command or script.
  for (auto& unit : set->pipes) unit.declared_in = folder;
  for (auto& unit : set->hooks) unit.declared_in = folder;
  for (auto& unit : set->validators) unit.declared_in = folder;
  return set;
}

}  // namespace wendro::config
