/*
 * Opens the SQLite database of a team instance and keeps its admin key, people and access keys
 * there. Secrets are made here, handed back once to the caller and stored only as hashes, so a key
 * presented later is hashed and looked up by that hash. A request is identified either in one step
 * by identify_caller, or in two: find_key_holder reads, then confirm_caller checks again and
 * records the use. Functions that take an InstanceStore hold its lock for their database work,
 * while the helpers that take a Connection rely on their caller holding it.
 */
#include "wendro/instance/store.hpp"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sqlite3.h>

#include <chrono>
#include <cstdio>

#include <date/date.h>
#include <fmt/format.h>

#include "wendro/core/terminal.hpp"
#include "wendro/fetch/page.hpp"

namespace wendro::instance {

namespace {

constexpr const char* kSchema = R"(
CREATE TABLE admin (key_hash TEXT NOT NULL, created TEXT NOT NULL);
CREATE TABLE people (id TEXT PRIMARY KEY, name TEXT NOT NULL, created TEXT NOT NULL, removed TEXT);
CREATE TABLE keys (id TEXT PRIMARY KEY, person_id TEXT NOT NULL REFERENCES people(id), hash TEXT NOT NULL UNIQUE,
  created TEXT NOT NULL, last_used TEXT, revoked TEXT);
CREATE TABLE projects (key TEXT PRIMARY KEY, first_seen TEXT NOT NULL);
CREATE TABLE lessons (id TEXT PRIMARY KEY, author TEXT REFERENCES people(id), project TEXT REFERENCES projects(key),
  role TEXT NOT NULL, scope TEXT NOT NULL CHECK (scope IN ('local', 'team_project', 'team')), kind TEXT NOT NULL,
  title TEXT NOT NULL, file_id TEXT NOT NULL, content_hash TEXT NOT NULL, created TEXT NOT NULL, deleted TEXT,
  widened_into TEXT REFERENCES lessons(id));
CREATE INDEX lessons_file_id ON lessons(file_id);
CREATE TABLE flags (lesson_id TEXT NOT NULL REFERENCES lessons(id), person_id TEXT NOT NULL REFERENCES people(id),
  at TEXT NOT NULL, PRIMARY KEY (lesson_id, person_id));
CREATE TABLE verdicts (id INTEGER PRIMARY KEY, person_id TEXT NOT NULL REFERENCES people(id), session TEXT NOT NULL,
  at TEXT NOT NULL, passed INTEGER, api_calls INTEGER NOT NULL, used TEXT NOT NULL, shadowed TEXT NOT NULL);
CREATE INDEX verdicts_session ON verdicts(session);
CREATE TABLE injections (id INTEGER PRIMARY KEY, person_id TEXT NOT NULL REFERENCES people(id),
  session TEXT NOT NULL, project TEXT NOT NULL, at TEXT NOT NULL, lessons TEXT NOT NULL, rules TEXT NOT NULL,
  denied TEXT NOT NULL, missed TEXT NOT NULL);
CREATE INDEX injections_session ON injections(session);
PRAGMA user_version = 1;
)";

// ERR_get_error takes the oldest entry off OpenSSL's error queue and gives 0 when the queue is
// empty; the text already in buf then stands as the reason.
Error random_failure() {
  unsigned long code = ERR_get_error();
  char buf[256] = "the random generator gave no bytes";
  if (code != 0) ERR_error_string_n(code, buf, sizeof buf);
  return Error(std::string("Failed to get random bytes: ") + buf);
}


}  // namespace

Result<StorePtr> open_instance_store(const std::filesystem::path& path) {
  auto conn = activity::Connection::open(path.string());
  if (!conn) return fail(conn.error());
  // The version is read before the journal mode is set: switching to WAL
  // rewrites the file header, and a file of another version stays untouched.
  auto version = conn->pragma_int("user_version");
  if (!version) return fail(version.error());
  // SQLite reports user_version 0 for a new file, so 0 goes on to the schema step below and any
  // other mismatch stops here.
  if (*version != 0 && *version != kSchemaVersion)
    return fail(fmt::format("{} has schema version {}, but this release reads version {}. Update Wendro.",
                            path.string(), *version, kSchemaVersion));
  if (auto mode = conn->pragma_text("journal_mode", "WAL"); !mode) return fail(mode.error());
  if (auto fk = conn->exec("PRAGMA foreign_keys=ON"); !fk) return fail(fk.error());
  if (*version == 0) {
    // Tables and version number are committed together, so a setup that is cut short leaves
    // version 0 and no tables, and the next open can start again.
    auto tx = activity::Transaction::begin(*conn, false);
    if (!tx) return fail(tx.error());
    if (auto r = conn->exec(kSchema); !r) return fail(r.error());
    if (auto r = tx->commit(); !r) return fail(r.error());
  }
  return std::make_shared<InstanceStore>(std::move(*conn));
}

// Read-only mode never creates the file, so a missing database is an error here. No schema is made
// and no version is checked, so open_instance_store has to have prepared the file first. NOMUTEX
// turns off SQLite's own locking of the connection, which must therefore not be used by two
// threads at once.
Result<StorePtr> open_instance_reader(const std::filesystem::path& path) {
  auto conn = activity::Connection::open_with_flags(path.string(), SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX);
  if (!conn) return fail(Error(conn.error()).context("Failed to open " + path.string()));
  // The waiting room's one thread reads keys here: it never waits for the
  // store, and a store that is busy leaves the key to the router.
  sqlite3_busy_timeout(conn->raw(), 0);
  return std::make_shared<InstanceStore>(std::move(*conn));
}

// Gives UTC in whole seconds at a fixed width, so comparing these texts as strings also orders
// them by time. The ORDER BY created clauses depend on that.
std::string now_text() {
  auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  return date::format("%Y-%m-%dT%H:%M:%SZ", now);
}

Result<std::string> random_hex_id(std::size_t length) {
  // Rounds up for odd lengths: 5 asks for 3 bytes, which print as 6 digits, and the resize cuts
  // them to 5. A length of 0 skips the generator and gives an empty string.
  std::vector<unsigned char> bytes((length + 1) / 2);
  if (!bytes.empty() && RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) return fail(random_failure());
  std::string out;
  for (unsigned char b : bytes) out += fmt::format("{:02x}", b);
  out.resize(length);
  return out;
}

// Returns the prefix followed by 32 random bytes in URL-style base64 without padding. The secret
// part has 43 characters, so a four-character prefix makes a key of 47.
Result<std::string> generate_access_key(std::string_view prefix) {
  unsigned char bytes[32];
  if (RAND_bytes(bytes, sizeof bytes) != 1) return fail(random_failure());
  // 32 bytes encode to 44 characters, and EVP_EncodeBlock adds a terminating zero that its return
  // value leaves out: 45 bytes are written.
  unsigned char encoded[48];
  int n = EVP_EncodeBlock(encoded, bytes, sizeof bytes);
  // The raw bytes and, below, their encoded form are wiped with OPENSSL_cleanse because a plain
  // memset on a buffer that is not read again may be optimised away.
  OPENSSL_cleanse(bytes, sizeof bytes);
  std::string key(prefix);
  for (int i = 0; i < n; ++i) {
    char c = static_cast<char>(encoded[i]);
    // Padding occurs only at the end, so the first '=' ends the key.
    if (c == '=') break;
    key.push_back(c == '+' ? '-' : c == '/' ? '_' : c);
  }
  OPENSSL_cleanse(encoded, sizeof encoded);
  return key;
}

// Covers the whole key, prefix included. Stored rows are matched by equality on this value, so
// changing the hash or its input would make the existing keys unknown.
std::string key_hash(std::string_view key) { return fetch::hash_sha256_hex(key); }

void red_line(std::string_view text) {
  std::string line = terminal::paint_text(terminal::color_output_enabled(), "\x1b[91m", text);
  // The text is passed as an argument, not as the format, so percent signs in an error message
  // print as they are.
  std::fprintf(stderr, "%s\n", line.c_str());
}

// The detail goes to stderr only; the client gets a general 500 message that reveals nothing of
// the database error.
ApiFailure internal_failure(const Error& error) {
  red_line("A team server call failed: " + error.to_string());
  return ui::new_api_failure(500, "The server could not complete the request.");
}

Result<bool> instance_has_admin_key(InstanceStore& store) {
  auto db = store.lock();
  auto stmt = db->cached("SELECT COUNT(*) FROM admin");
  if (!stmt) return fail(stmt.error());
  (*stmt)->reset();
  auto row = (*stmt)->step();
  if (!row) return fail(row.error());
  // The column is read before the reset, which ends the row. The reset also ends the read, so the
  // cached statement does not keep a read transaction open.
  bool has = *row && (*stmt)->column_int(0) > 0;
  (*stmt)->reset();
  return has;
}

// Makes the key before taking the lock, then swaps the stored hash in one transaction. The old
// admin key stops matching at the commit, and the returned text is the only copy of the new one.
Result<std::string> replace_admin_key(InstanceStore& store) {
  auto key = generate_access_key("wna_");
  if (!key) return fail(key.error());
  const std::string hash = key_hash(*key);
  auto db = store.lock();
  auto tx = activity::Transaction::begin(*db, false);
  if (!tx) return fail(tx.error());
  // The admin table has no constraint that limits it to one row; clearing it before the insert is
  // what keeps a single admin key.
  auto del = db->cached("DELETE FROM admin");
  if (!del) return fail(del.error());
  if (auto r = activity::run(**del); !r) return fail(r.error());
  auto ins = db->cached("INSERT INTO admin (key_hash, created) VALUES (?1, ?2)");
  if (!ins) return fail(ins.error());
  if (auto r = activity::run(**ins, hash, now_text()); !r) return fail(r.error());
  if (auto r = tx->commit(); !r) return fail(r.error());
  return key;
}

namespace {

// Whether the key with this hash is the admin key.
Step<bool> is_admin_key(activity::Connection& conn, const std::string& hash) {
  auto stmt = conn.cached("SELECT COUNT(*) FROM admin WHERE key_hash = ?1");
  if (!stmt) return internal<bool>(stmt.error());
  (*stmt)->reset();
  (void)(*stmt)->bind(1, hash);
  auto row = (*stmt)->step();
  if (!row) return internal<bool>(row.error());
  const bool admin = *row && (*stmt)->column_int(0) > 0;
  (*stmt)->reset();
  return admin;
}

// Who holds the key with this hash, and the key's id for a person's.
Step<std::pair<Caller, std::optional<std::string>>> caller_with_key(activity::Connection& conn,
                                                                     const std::string& hash) {
  using Found = std::pair<Caller, std::optional<std::string>>;
  // The admin table is tried first, and an admin result carries no key id. Callers use that
  // missing id to tell the two kinds of holder apart.
  auto admin = is_admin_key(conn, hash);
  if (!admin) return tl::unexpected(std::move(admin.error()));
  if (*admin) return Found{AdminCaller{}, std::nullopt};
  auto stmt = conn.cached(
      "SELECT people.id, people.name, keys.id FROM keys JOIN people ON people.id = keys.person_id "
      "WHERE keys.hash = ?1 AND keys.revoked IS NULL AND people.removed IS NULL");
  if (!stmt) return internal<Found>(stmt.error());
  (*stmt)->reset();
  (void)(*stmt)->bind(1, hash);
  auto row = (*stmt)->step();
  if (!row) return internal<Found>(row.error());
  // Unknown keys, revoked keys and keys of removed people get the same answer, since the query
  // filters all three out alike.
  if (!*row) return tl::unexpected(ui::new_api_failure(401, "The key is not valid, or it was revoked."));
  Found found{PersonCaller{(*stmt)->column_text(0), (*stmt)->column_text(1)}, (*stmt)->column_text(2)};
  (*stmt)->reset();
  return found;
}

}  // namespace

// Writes nothing, so it also works on a store from open_instance_reader. The answer can be out of
// date by the time it is used, which is why confirm_caller checks again.
Step<KeyHolder> find_key_holder(InstanceStore& store, const std::string& hash) {
  auto db = store.lock();
  auto found = caller_with_key(*db, hash);
  if (!found) return tl::unexpected(std::move(found.error()));
  return KeyHolder{std::move(found->first), std::move(found->second)};
}

// Second step after find_key_holder; hash must be the one that holder was found with. It catches a
// key revoked, or an admin key replaced, between the two steps. The caller returned is the one
// read earlier, so the name is not read again.
Step<Caller> confirm_caller(InstanceStore& store, const KeyHolder& holder, const std::string& hash) {
  auto db = store.lock();
  bool good = false;
  if (holder.key_id) {
    // One statement both tests the key and stamps its use: a live key changes 1 row, a revoked one
    // 0. people.removed needs no test here, because remove_person revokes the person's keys in the
    // same transaction.
    auto upd = db->cached("UPDATE keys SET last_used = ?1 WHERE id = ?2 AND revoked IS NULL");
    if (!upd) return internal<Caller>(upd.error());
    if (auto r = activity::run(**upd, now_text(), *holder.key_id); !r) return internal<Caller>(r.error());
    good = db->changes() > 0;
  } else {
    auto admin = is_admin_key(*db, hash);
    if (!admin) return tl::unexpected(std::move(admin.error()));
    good = *admin;
  }
  if (!good) return tl::unexpected(ui::new_api_failure(401, "The key is not valid, or it was revoked."));
  return holder.caller;
}

// Does lookup and stamp under one hold of the lock, so unlike confirm_caller its UPDATE does not
// test revoked again. The admin key has no last_used column and is not stamped.
Step<Caller> identify_caller(InstanceStore& store, const std::string& hash) {
  auto db = store.lock();
  auto found = caller_with_key(*db, hash);
  if (!found) return tl::unexpected(std::move(found.error()));
  if (found->second) {
    auto upd = db->cached("UPDATE keys SET last_used = ?1 WHERE id = ?2");
    if (!upd) return internal<Caller>(upd.error());
    if (auto r = activity::run(**upd, now_text(), *found->second); !r) return internal<Caller>(r.error());
  }
  return std::move(found->first);
}

namespace {

// Leaves last_used and revoked NULL, so the key starts unused and valid. The person's row must
// already exist, because person_id is a foreign key.
Status insert_key_row(activity::Connection& conn, const std::string& key_id, const std::string& person_id,
                      const std::string& hash, const std::string& time) {
  auto stmt = conn.cached("INSERT INTO keys (id, person_id, hash, created) VALUES (?1, ?2, ?3, ?4)");
  if (!stmt) return fail(stmt.error());
  return activity::run(**stmt, key_id, person_id, hash, time);
}

// The id and hash go into the keys row, while the key itself only travels back to the caller in an
// IssuedKey. The id is drawn separately, so it can name a key without giving away any of the
// secret.
struct NewKey {
  std::string key, id, hash;
};
Result<NewKey> new_person_key() {
  auto key = generate_access_key("wnk_");
  if (!key) return fail(key.error());
  auto id = random_hex_id(12);
  if (!id) return fail(id.error());
  // Must come before the return, which moves the key's text away.
  std::string hash = key_hash(*key);
  return NewKey{std::move(*key), std::move(*id), std::move(hash)};
}

}  // namespace

// Names are not checked for duplicates: adding the same name twice makes two people with different
// ids.
Step<IssuedKey> add_person(InstanceStore& store, const std::string& name) {
  auto key = new_person_key();
  if (!key) return internal<IssuedKey>(key.error());
  auto db = store.lock();
  auto tx = activity::Transaction::begin(*db, true);
  if (!tx) return internal<IssuedKey>(tx.error());
  auto person_id = random_hex_id(12);
  if (!person_id) return internal<IssuedKey>(person_id.error());
  const std::string time = now_text();
  auto ins = db->cached("INSERT INTO people (id, name, created) VALUES (?1, ?2, ?3)");
  if (!ins) return internal<IssuedKey>(ins.error());
  // The people row goes in before the key row that refers to it; with foreign keys on, the reverse
  // order would fail.
  if (auto r = activity::run(**ins, *person_id, name, time); !r) return internal<IssuedKey>(r.error());
  if (auto r = insert_key_row(*db, key->id, *person_id, key->hash, time); !r) return internal<IssuedKey>(r.error());
  if (auto r = tx->commit(); !r) return internal<IssuedKey>(r.error());
  return IssuedKey{*person_id, name, key->id, std::move(key->key)};
}

// Adds a further key and leaves the person's earlier keys valid. The person is looked up under the
// same lock as the insert, so a removal through this store cannot fall between them.
Step<IssuedKey> issue_person_key(InstanceStore& store, const std::string& person_id) {
  auto key = new_person_key();
  if (!key) return internal<IssuedKey>(key.error());
  auto db = store.lock();
  auto tx = activity::Transaction::begin(*db, false);
  if (!tx) return internal<IssuedKey>(tx.error());
  auto sel = db->cached("SELECT id, name FROM people WHERE id = ?1 AND removed IS NULL");
  if (!sel) return internal<IssuedKey>(sel.error());
  (*sel)->reset();
  (void)(*sel)->bind(1, person_id);
  auto row = (*sel)->step();
  if (!row) return internal<IssuedKey>(row.error());
  // Nothing has been written at this point, so the commit merely ends the transaction and its
  // result does not matter. The key made above is dropped unsaved.
  if (!*row) {
    (*sel)->reset();
    (void)tx->commit();
    return tl::unexpected(ui::new_api_failure(404, "There is no such person."));
  }
  std::string id = (*sel)->column_text(0), name = (*sel)->column_text(1);
  (*sel)->reset();
  if (auto r = insert_key_row(*db, key->id, id, key->hash, now_text()); !r) return internal<IssuedKey>(r.error());
  if (auto r = tx->commit(); !r) return internal<IssuedKey>(r.error());
  return IssuedKey{id, name, key->id, std::move(key->key)};
}

// False means that the id is unknown or the key was already revoked. The condition on revoked also
// keeps the first revocation time from being overwritten.
Step<bool> revoke_key(InstanceStore& store, const std::string& key_id) {
  auto db = store.lock();
  auto stmt = db->cached("UPDATE keys SET revoked = ?1 WHERE id = ?2 AND revoked IS NULL");
  if (!stmt) return internal<bool>(stmt.error());
  if (auto r = activity::run(**stmt, now_text(), key_id); !r) return internal<bool>(r.error());
  return db->changes() > 0;
}

// Marks the person instead of deleting the row, which keys, lessons and other tables refer to. An
// unknown or already removed person gives false, not an error.
Step<bool> remove_person(InstanceStore& store, const std::string& person_id) {
  auto db = store.lock();
  auto tx = activity::Transaction::begin(*db, false);
  if (!tx) return internal<bool>(tx.error());
  const std::string time = now_text();
  auto upd = db->cached("UPDATE people SET removed = ?1 WHERE id = ?2 AND removed IS NULL");
  if (!upd) return internal<bool>(upd.error());
  if (auto r = activity::run(**upd, time, person_id); !r) return internal<bool>(r.error());
  // Must be read before the next UPDATE, which replaces the count. For a person whose keys were
  // all revoked earlier, this is 1, but after the second UPDATE it would be 0.
  const bool removed = db->changes() > 0;
  auto keys = db->cached("UPDATE keys SET revoked = ?1 WHERE person_id = ?2 AND revoked IS NULL");
  if (!keys) return internal<bool>(keys.error());
  if (auto r = activity::run(**keys, time, person_id); !r) return internal<bool>(r.error());
  if (auto r = tx->commit(); !r) return internal<bool>(r.error());
  return removed;
}

Step<std::uint32_t> count_active_people(InstanceStore& store) {
  auto db = store.lock();
  auto stmt = db->cached("SELECT COUNT(*) FROM people WHERE removed IS NULL");
  if (!stmt) return internal<std::uint32_t>(stmt.error());
  (*stmt)->reset();
  auto row = (*stmt)->step();
  if (!row) return internal<std::uint32_t>(row.error());
  auto count = static_cast<std::uint32_t>(*row ? (*stmt)->column_int(0) : 0);
  (*stmt)->reset();
  return count;
}

Step<std::vector<PersonView>> list_people(InstanceStore& store) {
  using Out = std::vector<PersonView>;
  auto db = store.lock();
  // Times have one-second resolution, so the id settles the order of people added within the same
  // second.
  auto people = db->prepare("SELECT id, name, created FROM people WHERE removed IS NULL ORDER BY created, id");
  if (!people) return internal<Out>(people.error());
  Out out;
  for (;;) {
    auto row = people->step();
    if (!row) return internal<Out>(row.error());
    if (!*row) break;
    out.push_back(PersonView{people->column_text(0), people->column_text(1), people->column_text(2), {}});
  }
  // Revoked keys are listed too, with their revocation time. The statement is prepared once and
  // run again for each person.
  auto keys = db->prepare("SELECT id, created, last_used, revoked FROM keys WHERE person_id = ?1 ORDER BY created, id");
  if (!keys) return internal<Out>(keys.error());
  // Keeps NULL apart from text, so a key that was never used has no last_used value instead of an
  // empty one. It reads the current row and must be called before the next step.
  auto opt = [&](int c) -> std::optional<std::string> {
    if (keys->column_is_null(c)) return std::nullopt;
    return keys->column_text(c);
  };
  for (auto& person : out) {
    // SQLite refuses to bind a statement that has been stepped and not reset, so this has to
    // precede the bind for each person after the first.
    keys->reset();
    (void)keys->bind(1, person.id);
    for (;;) {
      auto row = keys->step();
      if (!row) return internal<Out>(row.error());
      if (!*row) break;
      person.keys.push_back(KeyView{keys->column_text(0), keys->column_text(1), opt(2), opt(3)});
    }
  }
  return out;
}

// Unlike list_people, this includes removed people, so records that still carry their ids can be
// given a name. The order is not defined.
Step<std::vector<std::pair<std::string, std::string>>> person_names(InstanceStore& store) {
  using Out = std::vector<std::pair<std::string, std::string>>;
  auto db = store.lock();
  auto stmt = db->prepare("SELECT id, name FROM people");
  if (!stmt) return internal<Out>(stmt.error());
  Out out;
  for (;;) {
    auto row = stmt->step();
    if (!row) return internal<Out>(row.error());
    if (!*row) break;
    out.emplace_back(stmt->column_text(0), stmt->column_text(1));
  }
  return out;
}

}  // namespace wendro::instance
