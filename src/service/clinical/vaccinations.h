// Vaccinations: a child's vaccination card over the national immunisation
// schedule, and the doses a child has had.
//
// The schedule is a fixed table of nine groups (At birth to 16 years); a
// group's position in it never changes, because patient messages name a
// group by it (patient id x 100 + position). Only the doses given are
// stored (table immunisations, one row per patient and code); what is due,
// overdue or upcoming is worked out from the date of birth every time the
// card is read, so nothing is kept in step.
//
// A group's days are the date of birth plus its offsets, added as calendar
// fields and normalised (31 May + 9 months = 3 March). Its status, first
// match wins: every non-optional dose had → done; today before the due day
// → upcoming; today after the until day → overdue; otherwise due.
//
// Vaccinations holds only the database handle and the clock; thread-safe.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/ctx.h"
#include "base/error.h"
#include "base/timeutil.h"
#include "store/db.h"

namespace corv::json {
class Fields;
class Writer;
}  // namespace corv::json

namespace corv::service {

// "a child's vaccinations need their date of birth"
extern const Error ErrNeedsBirthDate;
// "that vaccine is not on the schedule"
extern const Error ErrNotOnSchedule;
// "a dose is given on or after the day of birth, and not in the future"
extern const Error ErrDoseDay;
// "a dose given elsewhere needs where"
extern const Error ErrDoseNeedsPlace;
// "that dose is already on the card"
extern const Error ErrDoseRecorded;

struct Dose {
  std::string_view code;
  std::string_view name;
  bool optional = false;
};

// One group of the schedule: due and until as offsets from the date of
// birth (years, months, days).
struct ScheduleGroup {
  std::string_view label;
  std::array<int, 3> due;
  std::array<int, 3> until;
  std::vector<Dose> doses;
};

// The national schedule, in its fixed order.
const std::vector<ScheduleGroup>& VaccineSchedule();

// A dose a patient has had.
struct GivenDose {
  std::string on;  // YYYY-MM-DD, as recorded
  std::string by;  // the giver's name; empty for a dose given elsewhere
  bool elsewhere = false;
  std::string place;
  std::string batch;

  // on, by (omitted when empty), elsewhere, place and batch (each omitted
  // when empty).
  void WriteJSON(json::Writer& w) const;
};

// Doses given, by vaccine code.
using GivenDoses = std::map<std::string, GivenDose, std::less<>>;

struct CardDose {
  Dose dose;
  std::optional<GivenDose> given;

  // code, name, optional (only when true), given (omitted when not had).
  void WriteJSON(json::Writer& w) const;
};

struct CardGroup {
  std::string label;
  std::string due_on;  // YYYY-MM-DD
  std::string until;   // YYYY-MM-DD
  std::vector<CardDose> doses;
  std::string status;  // done, upcoming, overdue, due

  // label, dueOn, until, doses, status.
  void WriteJSON(json::Writer& w) const;
};

struct VaccineCard {
  std::string date_of_birth;
  std::vector<CardGroup> groups;

  // dateOfBirth, groups.
  void WriteJSON(json::Writer& w) const;
};

// The card of a child born on born, as it stands on today: one group per
// schedule group, in order. Given codes not on the schedule are ignored.
std::vector<CardGroup> Card(const Date& born, const GivenDoses& given, const Date& today);

// The first group of the card that is not done (an overdue one included),
// with its position; nullopt when every group is done.
struct NextGroup {
  CardGroup group;
  int index = 0;
};
std::optional<NextGroup> NextDue(const Date& born, const GivenDoses& given, const Date& today);

// The dose form.
struct RecordDose {
  std::string vaccine;
  std::string given_on;
  bool elsewhere = false;
  std::string place;
  std::string batch;

  // vaccine, givenOn, elsewhere, place, batch.
  void Read(json::Fields& f);
};

class Vaccinations {
 public:
  explicit Vaccinations(std::shared_ptr<store::DB> db, const Clock& clock = Clock::System());

  // The patient's doses; "reading the vaccinations: <cause>".
  Result<GivenDoses> Given(store::Runner& on, int64_t patient_id);
  // The patient's date of birth: ErrNotFound when the patient cannot be
  // read, ErrNeedsBirthDate when none is recorded or it does not read.
  Result<Date> BirthDate(store::Runner& on, int64_t patient_id);
  // The patient's card as of today.
  Result<VaccineCard> PatientCard(const Ctx& ctx, int64_t patient_id);
  // Records one dose, checked in this order: the code is on the schedule,
  // the patient has a date of birth, the day is from birth to today, a dose
  // given elsewhere names its place, and the dose is not yet on the card.
  Error Record(const Ctx& ctx, int64_t patient_id, int64_t staff_id, const RecordDose& dose);

 private:
  std::shared_ptr<store::DB> db_;
  const Clock& clock_;
};

}  // namespace corv::service
