// The key-value store on SQLite: one table in one file, one autocommit statement
// per write. WAL journaling with synchronous=NORMAL makes every committed write
// survive a crash of the process (the OS holds it) without a disk flush per Set.
#include <sqlite3.h>

#include <system_error>

#include "platform/engine/application.h"
#include "platform/kvstore/kvstore.h"

namespace kt {
namespace {

// Owns one connection and four statements prepared once and reused by every call. Each operation
// wraps its statement in a Statement guard, binds, steps and checks the result code, so an error
// becomes an exception and the statement is still ready for the next call.
class SqliteStore final : public KeyValueStore {
 public:
  explicit SqliteStore(std::filesystem::path path) : path_(std::move(path)) {
    // NOMUTEX drops SQLite's own locking of the connection, which therefore must not be used by
    // two threads at once.
    int rc = sqlite3_open_v2(path_.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                             nullptr);
    if (rc != SQLITE_OK) {
      // A failed open usually still yields a handle, which holds the detailed message and has to
      // be closed; it is null when SQLite could not allocate one. The text is copied before the
      // close.
      std::string why = db_ ? sqlite3_errmsg(db_) : sqlite3_errstr(rc);
      sqlite3_close(db_);
      db_ = nullptr;
      throw KeyValueStoreError("Could not open the key-value store \"" + path_.string() + "\": " + why);
    }
    // A constructor that throws never reaches the destructor, so the handle and any statements
    // prepared so far are released in the catch block.
    try {
      // A lock held by another connection is waited for up to 2000 ms before a statement fails as
      // busy.
      sqlite3_busy_timeout(db_, 2000);
      // SQLite reads the file lazily, so a file that is not a database is first noticed in these
      // statements, not in the open above.
      Exec("PRAGMA journal_mode=WAL");
      Exec("PRAGMA synchronous=NORMAL");
      Exec("CREATE TABLE IF NOT EXISTS kv (key TEXT PRIMARY KEY NOT NULL, value TEXT NOT NULL) WITHOUT ROWID");
      // Preparing resolves the table's name, so this has to follow CREATE TABLE.
      get_ = Prepare("SELECT value FROM kv WHERE key = ?1");
      set_ = Prepare("INSERT INTO kv (key, value) VALUES (?1, ?2) ON CONFLICT(key) DO UPDATE SET value = excluded.value");
      del_ = Prepare("DELETE FROM kv WHERE key = ?1");
      keys_ = Prepare("SELECT key FROM kv ORDER BY key");
    } catch (...) {
      Close();
      throw;
    }
  }
  ~SqliteStore() override { Close(); }

  std::string Get(std::string_view key) override {
    std::string out;
    Lookup(key, &out);
    return out;
  }

  bool Has(std::string_view key) override { return Lookup(key, nullptr); }

  void Set(std::string_view key, std::string_view value) override {
    // Declared before the binds, so that a failing bind also leaves the statement reset.
    Statement s(set_);
    Bind(set_, 1, key);
    Bind(set_, 2, value);
    Done(sqlite3_step(set_), "write");
  }

  void Delete(std::string_view key) override {
    Statement s(del_);
    Bind(del_, 1, key);
    Done(sqlite3_step(del_), "delete");
  }

  std::vector<std::string> Keys() override {
    Statement s(keys_);
    std::vector<std::string> out;
    int rc;
    while ((rc = sqlite3_step(keys_)) == SQLITE_ROW) out.push_back(Column(keys_));
    // The loop ends on any code but a row; an error throws here instead of returning a partial
    // list.
    Done(rc, "list");
    return out;
  }

 private:
  // Resets a cached statement however the call ends.
  struct Statement {
    explicit Statement(sqlite3_stmt* s) : s_(s) {}
    ~Statement() {
      // A Lookup that found its row stops before SQLITE_DONE; without the reset its read would
      // stay open and the next bind on the statement would be refused.
      sqlite3_reset(s_);
      sqlite3_clear_bindings(s_);
    }
    sqlite3_stmt* s_;
  };

  // The key is the primary key, so a single step settles the matter: a row means present,
  // SQLITE_DONE absent. A null `value` asks for presence alone.
  bool Lookup(std::string_view key, std::string* value) {
    Statement s(get_);
    Bind(get_, 1, key);
    int rc = sqlite3_step(get_);
    if (rc == SQLITE_ROW) {
      if (value) *value = Column(get_);
      return true;
    }
    Done(rc, "read");
    return false;
  }

  static std::string Column(sqlite3_stmt* s) {
    // The text pointer belongs to the statement and dies with its reset, so the bytes are copied
    // here. Asking for the length after the text gives its size in UTF-8 bytes.
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(s, 0));
    return text ? std::string(text, static_cast<size_t>(sqlite3_column_bytes(s, 0))) : std::string();
  }

  void Bind(sqlite3_stmt* s, int index, std::string_view text) {
    // SQLITE_TRANSIENT: the statement keeps its own copy of the bytes.
    if (sqlite3_bind_text(s, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT) != SQLITE_OK)
      Fail("bind");
  }

  void Done(int rc, const char* what) {
    if (rc != SQLITE_DONE) Fail(what);
  }

  // sqlite3_errmsg describes the connection's latest call, so this must run before another one;
  // the guard's reset comes later, during unwinding.
  [[noreturn]] void Fail(const char* what) {
    throw KeyValueStoreError(std::string("Key-value store \"") + path_.string() + "\": " + what +
                             " failed: " + sqlite3_errmsg(db_));
  }

  void Exec(const char* sql) {
    char* err = nullptr;
    if (sqlite3_exec(db_, sql, nullptr, nullptr, &err) != SQLITE_OK) {
      std::string why = err ? err : sqlite3_errmsg(db_);
      sqlite3_free(err);
      throw KeyValueStoreError("Could not open the key-value store \"" + path_.string() + "\": " + why);
    }
  }

  sqlite3_stmt* Prepare(const char* sql) {
    sqlite3_stmt* s = nullptr;
    if (sqlite3_prepare_v3(db_, sql, -1, SQLITE_PREPARE_PERSISTENT, &s, nullptr) != SQLITE_OK)
      throw KeyValueStoreError("Could not open the key-value store \"" + path_.string() +
                               "\": " + sqlite3_errmsg(db_));
    return s;
  }

  void Close() {
    // Statements go first, since sqlite3_close refuses while one is alive. Finalizing null does
    // nothing, so a half-built store can be closed too.
    for (sqlite3_stmt* s : {get_, set_, del_, keys_}) sqlite3_finalize(s);
    get_ = set_ = del_ = keys_ = nullptr;
    if (db_) sqlite3_close(db_);
    db_ = nullptr;
  }

  std::filesystem::path path_;
  sqlite3* db_ = nullptr;
  sqlite3_stmt* get_ = nullptr;
  sqlite3_stmt* set_ = nullptr;
  sqlite3_stmt* del_ = nullptr;
  sqlite3_stmt* keys_ = nullptr;
};

// `file_path` is where `file_store` was opened, so Shared can tell when the data folder has moved.
struct SharedState {
  std::shared_ptr<KeyValueStore> override_store;
  std::unique_ptr<KeyValueStore> file_store;
  std::filesystem::path file_path;
};

SharedState& shared() {
  static SharedState s;
  return s;
}

}  // namespace

std::unique_ptr<KeyValueStore> OpenSqliteStore(const std::filesystem::path& path) {
  return std::make_unique<SqliteStore>(path);
}

// The path is worked out on each call without an override. A changed folder destroys the old
// store, so a reference from an earlier call should not be kept.
KeyValueStore& KeyValueStore::Shared() {
  SharedState& s = shared();
  if (s.override_store) return *s.override_store;
  std::filesystem::path path = Application::PersistentDataPath() / kFileName;
  if (!s.file_store || s.file_path != path) {
    // Dropped before opening, so if a step below throws, the next call finds no store and tries
    // again.
    s.file_store.reset();
    std::error_code ec;
    std::filesystem::create_directories(path.parent_path(), ec);
    if (ec)
      throw KeyValueStoreError("Could not create the folder of the key-value store \"" + path.string() +
                               "\": " + ec.message());
    s.file_store = OpenSqliteStore(path);
    s.file_path = path;
  }
  return *s.file_store;
}

// The file store is left open behind an override and is used again after a null, if the path is
// still the same.
void KeyValueStore::SetShared(std::shared_ptr<KeyValueStore> store) { shared().override_store = std::move(store); }

}  // namespace kt
