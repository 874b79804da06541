// The record-access log: who opened, printed, exported or attached to which
// patient's record, from which screen and from which address.
//
// Every handler that shows or prints a patient's record writes one line
// through the request layer (http::Deps::LogAccess), which calls Record; the
// owner reads the newest lines with Recent. Lines are only ever added.
//
// Threads: one Access for the program's life, shared by all requests; it
// holds only the database handle.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/ctx.h"
#include "base/error.h"
#include "base/timeutil.h"
#include "store/db.h"

namespace corv::json {
class Writer;
}

namespace corv::service {

// One line of the log as the owner sees it.
struct AccessEntry {
  std::string at;  // as the database gives it back
  std::string staff_name;
  std::string staff_role;
  int64_t patient_id = 0;
  std::string patient_code;
  std::string patient_name;
  std::string action;   // "view", "print", "export" or "attach"
  std::string context;  // which screen ("Lab report", "Bill IN-...")
  std::string ip;
  void WriteJSON(json::Writer& w) const;
};

// One line to be written by whoever reads the record it is about (see
// WriteAccessLine); the patient and the time come from the writer.
struct AccessLine {
  int64_t staff_id = 0;
  std::string action;
  std::string context;
  std::string ip;
};

// The statement that writes one line: staff id, patient id, action,
// context, ip and time (stored form) in that order. A reader that folds the
// write into a statement of its own (a data-modifying WITH on PostgreSQL)
// uses it with AccessArgs.
inline constexpr char kAccessInsert[] =
    "INSERT INTO record_access (staff_id, patient_id, action, context, ip, at) VALUES (?, ?, ?, ?, ?, ?)";
store::Args AccessArgs(const AccessLine& line, int64_t patient_id, Time at);
// Writes the line on the runner. Failure: "recording record access: <cause>".
Error WriteAccessLine(store::Runner& on, const AccessLine& line, int64_t patient_id, Time at);

inline constexpr int kAccessDefaultLimit = 100;
inline constexpr int kAccessMaxLimit = 500;

class Access {
 public:
  explicit Access(std::shared_ptr<store::DB> db, const Clock& clock = Clock::System())
      : db_(std::move(db)), clock_(clock) {}

  // One line, stamped now (UTC). A staff or patient id of 0 writes nothing.
  // Failure: "recording record access: <cause>".
  Error Record(const Ctx& ctx, int64_t staff_id, int64_t patient_id, std::string_view action,
               std::string_view context, std::string_view ip);
  // The newest lines first (ties: the later insert first), of one patient
  // or of all (patient_id 0). A limit outside 1..500 becomes 100. Lines
  // whose staff member or patient no longer exists are left out.
  Result<std::vector<AccessEntry>> Recent(const Ctx& ctx, int64_t patient_id, int limit);

 private:
  std::shared_ptr<store::DB> db_;
  const Clock& clock_;
};

}  // namespace corv::service
