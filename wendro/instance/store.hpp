#pragma once
// The team server's database: one SQLite connection behind one lock, the
// keys and ids it hands out, and the people and key steps.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "wendro/activity/sqlite.hpp"
#include "wendro/core/result.hpp"
#include "wendro/ui/api.hpp"
#include "wendro/ui/views.hpp"

namespace wendro::instance {

using ui::ApiFailure;

inline constexpr std::int64_t kSchemaVersion = 1;

class InstanceStore {
 public:
  explicit InstanceStore(activity::Connection conn) : conn_(std::move(conn)) {}
  // The connection while the lock is held.
  struct Locked {
    std::unique_lock<std::mutex> lock;
    activity::Connection* conn;
    activity::Connection& operator*() const { return *conn; }
    activity::Connection* operator->() const { return conn; }
  };
  Locked lock() { return Locked{std::unique_lock<std::mutex>(mutex_), &conn_}; }

 private:
  std::mutex mutex_;
  activity::Connection conn_;
};
using StorePtr = std::shared_ptr<InstanceStore>;

Result<StorePtr> open_instance_store(const std::filesystem::path& path);
// A connection of its own to an opened store's file that only reads: its
// lookups wait neither for the store's lock nor, in the write-ahead log
// mode, for its writers.
Result<StorePtr> open_instance_reader(const std::filesystem::path& path);

// The current UTC time as YYYY-MM-DDThh:mm:ssZ.
std::string now_text();
// ceil(n/2) random bytes as lower-case hexadecimal, cut to n characters.
Result<std::string> random_hex_id(std::size_t length);
// The prefix followed by 32 random bytes in URL-safe base64 without padding.
Result<std::string> generate_access_key(std::string_view prefix);
std::string key_hash(std::string_view key);

Result<bool> instance_has_admin_key(InstanceStore& store);
Result<std::string> replace_admin_key(InstanceStore& store);

struct PersonCaller {
  std::string id;
  std::string name;
};
struct AdminCaller {};
using Caller = std::variant<AdminCaller, PersonCaller>;
inline const PersonCaller* person_of(const Caller& caller) { return std::get_if<PersonCaller>(&caller); }

// One line on standard error, bright red when the console shows colours.
void red_line(std::string_view text);

// 500 "The server could not complete the request.", with the cause on
// standard error.
ApiFailure internal_failure(const Error& error);

template <typename T>
using Step = tl::expected<T, ApiFailure>;

template <typename T>
Step<T> internal(const Error& error) {
  return tl::unexpected(internal_failure(error));
}

// Who holds a key, and the key's id when it is a person's.
struct KeyHolder {
  Caller caller;
  std::optional<std::string> key_id;
};

// Who holds the key with this hash; 401 "The key is not valid, or it was
// revoked." when nobody does. `identify_caller` also notes that the key was
// used; `find_key_holder` only reads, so it runs on a read-only connection.
Step<Caller> identify_caller(InstanceStore& store, const std::string& hash);
Step<KeyHolder> find_key_holder(InstanceStore& store, const std::string& hash);
// The caller `holder` names, found earlier by the key with this hash, once
// the key is known to be good still: a person's key is noted as used unless
// it was revoked meanwhile, the admin key is still the admin's; else the
// same 401 as `identify_caller`. One statement, where `identify_caller`
// looks the key up first.
Step<Caller> confirm_caller(InstanceStore& store, const KeyHolder& holder, const std::string& hash);

struct IssuedKey {
  std::string person_id;
  std::string person_name;
  std::string key_id;
  std::string key;
};
Step<IssuedKey> add_person(InstanceStore& store, const std::string& name);
Step<IssuedKey> issue_person_key(InstanceStore& store, const std::string& person_id);
Step<bool> revoke_key(InstanceStore& store, const std::string& key_id);
Step<bool> remove_person(InstanceStore& store, const std::string& person_id);
Step<std::uint32_t> count_active_people(InstanceStore& store);

using ui::KeyView;
using ui::PersonView;
Step<std::vector<PersonView>> list_people(InstanceStore& store);
// Every person's name by id, removed people included.
Step<std::vector<std::pair<std::string, std::string>>> person_names(InstanceStore& store);

}  // namespace wendro::instance
