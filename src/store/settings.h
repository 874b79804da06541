// The clinic's settings: one text value per key in the settings table (the
// bound clinic's, in the hosted edition). Keys are dotted, their first part
// naming the group they belong to: "brand.accent", "messages.mode".
//
// ReadSettings reads the keys named, where a name ending in '.' stands for
// every key of that group ("messages."):
//
//   auto on = db->On(ctx);
//   CORV_ASSIGN_OR_RETURN(store::Settings s, store::ReadSettings(on, {"upi.id", "brand."}));
//   s.Get("upi.id");  // "" when the clinic has no such setting
//
// SaveSettings inserts each key or replaces its value, on both engines, and
// stamps it with the time given; the keys given together are saved in one
// transaction, all or none.
#pragma once

#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/ctx.h"
#include "base/error.h"
#include "base/timeutil.h"
#include "store/db.h"

namespace corv::store {

// Settings read by ReadSettings: key to value.
class Settings {
 public:
  Settings() = default;
  explicit Settings(std::map<std::string, std::string, std::less<>> values) : values_(std::move(values)) {}

  // The value of key; "" when it was not read or is not set.
  const std::string& Get(std::string_view key) const;
  // Whether key was read and is set (possibly to "").
  bool Has(std::string_view key) const { return values_.find(key) != values_.end(); }
  const std::map<std::string, std::string, std::less<>>& values() const { return values_; }

 private:
  std::map<std::string, std::string, std::less<>> values_;
};

// Keys and their new values, saved in this order.
using SettingValues = std::vector<std::pair<std::string, std::string>>;

// The settings named by keys (see the file comment); an empty list reads
// none. Failures: "reading settings: <cause>".
Result<Settings> ReadSettings(Runner& on, std::initializer_list<std::string_view> keys);
// ReadSettings inside tx, keeping the rows read locked until tx ends (the
// dialect's row lock), so that what tx saves next rests on what it read.
Result<Settings> LockSettings(Tx& tx, std::initializer_list<std::string_view> keys);

// Saves values inside tx, stamped with at; without at the column's default
// (the database's clock) stamps them, for a clinic being created where no
// clock is at hand. The first failure is "saving <key>: <cause>" and leaves
// the transaction to roll back.
Error SaveSettings(Tx& tx, const SettingValues& values, std::optional<Time> at);
// The same in a transaction of its own.
Error SaveSettings(const Ctx& ctx, DB& db, const SettingValues& values, std::optional<Time> at);

}  // namespace corv::store
