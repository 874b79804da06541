#include "store/settings.h"

namespace corv::store {

namespace {

// One statement for the keys: a name ending in '.' matches its group by the
// key's first characters (not LIKE, whose '_' would match any character).
Result<Settings> Read(Runner& on, std::initializer_list<std::string_view> keys, bool lock) {
  if (keys.size() == 0) return Settings();
  std::string sql = "SELECT key, value FROM settings WHERE ";
  Args args;
  for (std::string_view key : keys) {
    if (!args.empty()) sql += " OR ";
    sql += key.ends_with('.') ? "SUBSTR(key, 1, " + std::to_string(key.size()) + ") = ?" : "key = ?";
    args.emplace_back(key);
  }
  Result<Rows> rows = on.Query(lock ? on.dialect().LockRows(sql) : sql, args);
  if (!rows.ok()) return Error::Wrap(rows.error(), "reading settings");
  std::map<std::string, std::string, std::less<>> values;
  for (const Row& r : *rows) values.emplace(r.Text(0), r.Text(1));
  return Settings(std::move(values));
}

}  // namespace

const std::string& Settings::Get(std::string_view key) const {
  static const std::string none;
  auto it = values_.find(key);
  return it == values_.end() ? none : it->second;
}

Result<Settings> ReadSettings(Runner& on, std::initializer_list<std::string_view> keys) {
  return Read(on, keys, false);
}

Result<Settings> LockSettings(Tx& tx, std::initializer_list<std::string_view> keys) {
  return Read(tx, keys, true);
}

Error SaveSettings(Tx& tx, const SettingValues& values, std::optional<Time> at) {
  // Without a time the insert leaves updated_at to its default, which an
  // update then takes from the proposed row as well.
  const std::string upsert =
      std::string(at ? "INSERT INTO settings (key, value, updated_at) VALUES (?, ?, ?)"
                     : "INSERT INTO settings (key, value) VALUES (?, ?)") +
      " ON CONFLICT (clinic_id, key) DO UPDATE SET value = excluded.value, updated_at = excluded.updated_at";
  for (const auto& [key, value] : values) {
    Args args{key, value};
    if (at) args.emplace_back(*at);
    auto r = tx.Exec(upsert, args);
    if (!r.ok()) return Error::Wrap(r.error(), "saving " + key);
  }
  return Error();
}

Error SaveSettings(const Ctx& ctx, DB& db, const SettingValues& values, std::optional<Time> at) {
  return db.InTx(ctx, [&](Tx& tx) { return SaveSettings(tx, values, at); });
}

}  // namespace corv::store
