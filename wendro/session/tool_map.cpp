#include "wendro/session/tool_map.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <shared_mutex>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "wendro/config/text.hpp"
#include "wendro/session/context.hpp"
#include "wendro/session/keyed_table.hpp"
#include "wendro/session/session_tables.hpp"

namespace wendro::session {

namespace {

using Json = nlohmann::json;

constexpr std::array<std::string_view, 28> kEffectfulVerbs = {
    "write",  "edit",   "create",  "replace", "apply",  "insert",   "delete", "remove", "patch",  "mkdir",
    "rename", "move",   "update",  "set",     "send",   "publish",  "post",   "upload", "schedule", "book",
    "approve", "reject", "cancel", "deploy",  "install", "commit",  "push",   "merge"};

// A word of up to eight letters and digits as one number, its first
// character lowest: two words are the same exactly when their numbers are.
constexpr std::uint64_t packed_word(std::string_view word) {
  std::uint64_t packed = 0;
  for (std::size_t k = word.size(); k-- > 0;) packed = packed << 8 | static_cast<unsigned char>(word[k]);
  return packed;
}

// The verbs in a table of 64 places by a hash of their numbers, each in the
// first free place from its own: a word is a verb when it is met before a
// free place.
constexpr std::size_t verb_slot(std::uint64_t packed) { return (packed * 0x9E3779B97F4A7C15ull) >> 58; }

constexpr std::array<std::uint64_t, 64> kVerbTable = [] {
  std::array<std::uint64_t, 64> table{};
  for (const std::string_view verb : kEffectfulVerbs) {
    std::size_t slot = verb_slot(packed_word(verb));
    while (table[slot] != 0) slot = (slot + 1) % table.size();
    table[slot] = packed_word(verb);
  }
  return table;
}();

constexpr bool is_verb(std::uint64_t packed) {
  for (std::size_t slot = verb_slot(packed);; slot = (slot + 1) % kVerbTable.size()) {
    if (kVerbTable[slot] == packed) return true;
    if (kVerbTable[slot] == 0) return false;
  }
}
static_assert(is_verb(packed_word("schedule")) && is_verb(packed_word("set")) && !is_verb(packed_word("sets")));

enum class CharClass : unsigned char { other, lower, upper, digit };
constexpr std::array<CharClass, 256> kCharClass = [] {
  std::array<CharClass, 256> classes{};
  for (int c = 'a'; c <= 'z'; ++c) classes[static_cast<std::size_t>(c)] = CharClass::lower;
  for (int c = 'A'; c <= 'Z'; ++c) classes[static_cast<std::size_t>(c)] = CharClass::upper;
  for (int c = '0'; c <= '9'; ++c) classes[static_cast<std::size_t>(c)] = CharClass::digit;
  return classes;
}();

constexpr std::array<std::string_view, 3> kVerbArguments = {"command", "action", "operation"};

// Servers of the agent's own machinery: their tools never run a shell command.
constexpr std::array<std::string_view, 4> kInternalServers = {"core", "agent", "runtime", "orchestration"};

// What the agents declared of their tools, per session and tool name, so
// that one agent's declarations never change how another session's calls
// are classified. Outside a session the empty id stands in.
struct SessionToolFacts {
  std::unordered_map<std::string, bool> shell;
  std::unordered_map<std::string, bool> read_only;
  std::unordered_map<std::string, bool> open_world;
  std::unordered_map<std::string, std::vector<std::string>> command_keys;
};

KeyedTable<SessionToolFacts>& tool_facts() {
  static KeyedTable<SessionToolFacts> table;
  return table;
}

std::string current_facts_key() { return current_session_id().value_or(std::string()); }

// The session's entry for the tool in one of its tables, read under the
// table's read lock.
template <typename V>
std::optional<V> find_tool_fact(const std::string& session_id, const std::string& name,
                                std::unordered_map<std::string, V> SessionToolFacts::*member) {
  auto& table = tool_facts();
  std::shared_lock guard(table.lock());
  if (!table.entries()) return std::nullopt;
  const auto session = table.entries()->find(session_id);
  if (session == table.entries()->end()) return std::nullopt;
  const auto& facts = session->second.*member;
  const auto found = facts.find(name);
  if (found == facts.end()) return std::nullopt;
  return found->second;
}

template <typename V>
void set_or_erase(std::unordered_map<std::string, V>& facts, const std::string& name, const std::optional<V>& value) {
  if (value) {
    facts[name] = *value;
  } else {
    facts.erase(name);
  }
}

bool is_string_type(const Json& type) {
  if (type.is_string()) return type == "string";
  if (type.is_array()) return std::any_of(type.begin(), type.end(), [](const Json& t) { return t == "string"; });
  return false;
}

bool is_free_text_schema(const Json& schema) {
  return schema.is_object() && schema.contains("type") && is_string_type(schema["type"]) && !schema.contains("enum") &&
         !schema.contains("const") && !schema.contains("$ref");
}

bool is_free_text_or_alternative(const Json& schema) {
  if (is_free_text_schema(schema)) return true;
  if (!schema.is_object()) return false;
  for (const char* list : {"anyOf", "oneOf"}) {
    const auto it = schema.find(list);
    if (it != schema.end() && it->is_array() && std::any_of(it->begin(), it->end(), is_free_text_schema)) return true;
  }
  return false;
}

const Json* properties_of(const Json& parameters) {
  if (!parameters.is_object()) return nullptr;
  const auto it = parameters.find("properties");
  return it != parameters.end() && it->is_object() ? &*it : nullptr;
}

bool declares_shell_command(const Json& parameters) {
  const Json* properties = properties_of(parameters);
  if (!properties) return false;
  const auto command = properties->find("command");
  return command != properties->end() && is_free_text_or_alternative(*command);
}

bool is_shell_script_schema(const Json& schema) {
  return schema.is_object() && schema.value("contentMediaType", Json()) == "application/x-sh";
}

// The properties that hold a shell script, or a list of words whose items
// are declared as shell scripts (a command given as its words). Objects
// keep their members sorted by name, so the keys come out in that order.
std::vector<std::string> shell_argument_keys(const Json& parameters) {
  std::vector<std::string> keys;
  const Json* properties = properties_of(parameters);
  if (!properties) return keys;
  for (const auto& [key, schema] : properties->items()) {
    const bool listed = schema.is_object() && schema.contains("items") && is_shell_script_schema(schema["items"]);
    if (is_shell_script_schema(schema) || listed) keys.push_back(key);
  }
  return keys;
}

// Whether the tool of this name, as the current session declared it, belongs
// to one of the agent's internal servers.
bool declared_by_internal_server(const std::string& name) {
  const auto id = current_session_id();
  if (!id) return false;
  for (const record::ToolInfo& tool : session_tools(*id)) {
    if (tool.name != name || tool.server.empty()) continue;
    return std::find(kInternalServers.begin(), kInternalServers.end(), tool.server) != kInternalServers.end();
  }
  return false;
}

}  // namespace

void register_tool_facts(const std::string& session_id, const std::vector<record::ToolInfo>& tools) {
  if (tools.empty()) return;
  tool_facts().update(session_id, [&](SessionToolFacts& facts) {
    for (const record::ToolInfo& tool : tools) {
      const Json& parameters = tool.parameters.get();
      set_or_erase(facts.read_only, tool.name, tool.read_only);
      set_or_erase(facts.open_world, tool.name, tool.open_world);
      facts.shell[tool.name] = declares_shell_command(parameters);
      facts.command_keys[tool.name] = shell_argument_keys(parameters);
    }
  });
}

void note_shell_tool(const std::string& session_id, const std::string& name, bool shell) {
  tool_facts().update(session_id, [&](SessionToolFacts& facts) { facts.shell[name] = shell; });
}

bool is_shell_tool(const std::string& name) {
  return find_tool_fact(current_facts_key(), name, &SessionToolFacts::shell).value_or(false);
}

std::optional<bool> tool_read_only(const std::string& name) {
  return find_tool_fact(current_facts_key(), name, &SessionToolFacts::read_only);
}

std::optional<bool> tool_open_world(const std::string& session_id, const std::string& name) {
  return find_tool_fact(session_id, name, &SessionToolFacts::open_world);
}

bool forget_session_tool_facts(const std::string& session_id) { return tool_facts().erase(session_id); }

bool has_effectful_verb(std::string_view text) {
  // The words are read as they come, each kept only as far as the longest
  // verb goes: a longer word is none of them.
  constexpr std::size_t kLongest = 8;
  std::uint64_t word = 0;
  std::size_t length = 0;
  bool after_lower = false;
  auto ends_a_verb = [&] {
    const bool verb = length > 0 && length <= kLongest && is_verb(word);
    word = 0;
    length = 0;
    return verb;
  };
  auto keep = [&](char c) {
    if (length < kLongest) word |= static_cast<std::uint64_t>(static_cast<unsigned char>(c)) << (8 * length);
    if (length <= kLongest) ++length;
  };
  for (const char c : text) {
    switch (kCharClass[static_cast<unsigned char>(c)]) {
      case CharClass::lower:
        keep(c);
        after_lower = true;
        break;
      case CharClass::upper:
        if (after_lower && ends_a_verb()) return true;
        keep(static_cast<char>(c - 'A' + 'a'));
        after_lower = false;
        break;
      case CharClass::digit:
        keep(c);
        after_lower = false;
        break;
      case CharClass::other:
        if (length > 0 && ends_a_verb()) return true;
        after_lower = false;
        break;
    }
  }
  return ends_a_verb();
}

bool arguments_have_effectful_verb(const Json& arguments) {
  if (!arguments.is_object()) return false;
  for (const std::string_view key : kVerbArguments) {
    const auto it = arguments.find(key);
    if (it != arguments.end() && it->is_string() && has_effectful_verb(it->get_ref<const std::string&>())) return true;
  }
  return false;
}

bool is_effectful_tool_call(const std::string& name, const Json& arguments) {
  if (!is_shell_tool(name)) {
    if (const auto read_only = tool_read_only(name)) return !*read_only;
    if (has_effectful_verb(name)) return true;
  }
  return arguments_have_effectful_verb(arguments);
}

std::vector<std::string> declared_command_keys(const std::string& name) {
  return find_tool_fact(current_facts_key(), name, &SessionToolFacts::command_keys).value_or(std::vector<std::string>{});
}

std::optional<std::string> command_argument_key(const std::string& name, const Json& arguments,
                                                const std::function<bool(std::string_view)>& wanted) {
  if (!arguments.is_object()) return std::nullopt;
  std::optional<std::string> key;
  for (const std::string& declared : declared_command_keys(name)) {
    const auto it = arguments.find(declared);
    if (it != arguments.end() && it->is_string()) {
      if (wanted && !wanted(it->get_ref<const std::string&>())) return std::nullopt;
      key = declared;
      break;
    }
  }
  if (!key) {
    const auto command = arguments.find("command");
    if (command == arguments.end() || !command->is_string()) return std::nullopt;
    if (wanted && !wanted(command->get_ref<const std::string&>())) return std::nullopt;
    if (!is_shell_tool(name) && is_effectful_tool_call(name, arguments)) return std::nullopt;
    key = "command";
  }
  if (config::trim_unicode_space(arguments.find(*key)->get_ref<const std::string&>()).empty()) return std::nullopt;
  if (declared_by_internal_server(name)) return std::nullopt;
  return key;
}

std::optional<std::string> extract_tool_command(const std::string& name, const Json& arguments) {
  const std::optional<std::string> key = command_argument_key(name, arguments);
  if (!key) return std::nullopt;
  return arguments.find(*key)->get<std::string>();
}

}  // namespace wendro::session
