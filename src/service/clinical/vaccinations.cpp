/*
 * Lays the doses stored for a patient over a schedule compiled into the code to make a vaccination
 * card, and records further doses. Reading goes from the birth date and the stored rows through
 * Card, which works out each group's days and status, to the JSON writers. Recording checks a dose
 * against the same schedule and birth date before inserting it, and lets the database refuse a
 * duplicate. Card and NextDue touch no database and take today as an argument, so the caller
 * decides which day a card is judged on.
 */
#include "service/clinical/vaccinations.h"

#include "base/json.h"
#include "base/text.h"
#include "service/common/errors.h"

namespace corv::service {

const Error ErrNeedsBirthDate =
    Error::Sentinel(ErrorKind::kInvalid, "a child's vaccinations need their date of birth");
const Error ErrNotOnSchedule = Error::Sentinel(ErrorKind::kInvalid, "that vaccine is not on the schedule");
const Error ErrDoseDay = Error::Sentinel(
    ErrorKind::kInvalid, "a dose is given on or after the day of birth, and not in the future");
const Error ErrDoseNeedsPlace = Error::Sentinel(ErrorKind::kInvalid, "a dose given elsewhere needs where");
const Error ErrDoseRecorded = Error::Sentinel(ErrorKind::kInvalid, "that dose is already on the card");

// Built on the first call and then shared; C++ guards a local static's initialisation against
// concurrent first calls, and the reference stays valid afterwards. The codes are the keys doses
// are stored under, so changing one would part the card from rows already recorded with it, while
// the name beside it is display text.
const std::vector<ScheduleGroup>& VaccineSchedule() {
  static const std::vector<ScheduleGroup> schedule = {
      {"At birth",
       {0, 0, 0},
       {0, 0, 14},
       {{"BCG", "BCG"}, {"OPV-0", "OPV-0"}, {"HEPB-0", "Hep B birth dose"}}},
      {"6 weeks",
       {0, 0, 42},
       {0, 0, 69},
       {{"OPV-1", "OPV-1"},
        {"PENTA-1", "Pentavalent-1"},
        {"RVV-1", "Rotavirus-1"},
        {"FIPV-1", "fIPV-1"},
        {"PCV-1", "PCV-1"}}},
      {"10 weeks",
       {0, 0, 70},
       {0, 0, 97},
       {{"OPV-2", "OPV-2"}, {"PENTA-2", "Pentavalent-2"}, {"RVV-2", "Rotavirus-2"}}},
      {"14 weeks",
       {0, 0, 98},
       {0, 6, 0},
       {{"OPV-3", "OPV-3"},
        {"PENTA-3", "Pentavalent-3"},
        {"FIPV-2", "fIPV-2"},
        {"RVV-3", "Rotavirus-3"},
        {"PCV-B", "PCV-2"}}},
      {"9\u201312 months",
       {0, 9, 0},
       {1, 0, 0},
       {{"MR-1", "MR-1"}, {"FIPV-3", "fIPV-3"}, {"PCV-BOOST", "PCV booster"}, {"JE-1", "JE-1", true}}},
      {"16\u201324 months",
       {0, 16, 0},
       {2, 0, 0},
       {{"MR-2", "MR-2"}, {"DPT-B1", "DPT booster-1"}, {"OPV-B", "OPV booster"}, {"JE-2", "JE-2", true}}},
      {"5\u20136 years", {5, 0, 0}, {6, 0, 0}, {{"DPT-B2", "DPT booster-2"}}},
      {"10 years", {10, 0, 0}, {11, 0, 0}, {{"TD-10", "Td"}}},
      {"16 years", {16, 0, 0}, {17, 0, 0}, {{"TD-16", "Td"}}},
  };
  return schedule;
}

void GivenDose::WriteJSON(json::Writer& w) const {
  w.BeginObject().Field("on", on).OptString("by", by).Field("elsewhere", elsewhere);
  w.OptString("place", place).OptString("batch", batch).EndObject();
}

void CardDose::WriteJSON(json::Writer& w) const {
  w.BeginObject().Field("code", dose.code).Field("name", dose.name);
  if (dose.optional) w.Field("optional", true);
  if (given) {
    w.Key("given");
    given->WriteJSON(w);
  }
  w.EndObject();
}

void CardGroup::WriteJSON(json::Writer& w) const {
  w.BeginObject()
      .Field("label", label)
      .Field("dueOn", due_on)
      .Field("until", until)
      .Key("doses")
      .BeginArray();
  for (const CardDose& d : doses) d.WriteJSON(w);
  w.EndArray().Field("status", status).EndObject();
}

void VaccineCard::WriteJSON(json::Writer& w) const {
  w.BeginObject().Field("dateOfBirth", date_of_birth).Key("groups").BeginArray();
  for (const CardGroup& g : groups) g.WriteJSON(w);
  w.EndArray().EndObject();
}

void RecordDose::Read(json::Fields& f) {
  f.Str("vaccine", &vaccine)
      .Str("givenOn", &given_on)
      .Bool("elsewhere", &elsewhere)
      .Str("place", &place)
      .Str("batch", &batch);
}

// Walks the schedule, not the doses, so a child with nothing recorded still gets every group. Born
// on 1 January 2024, the "6 weeks" group (42 and 69 days) is upcoming to 11 February, due from 12
// February to 10 March, and overdue from 11 March if a required dose is missing.
std::vector<CardGroup> Card(const Date& born, const GivenDoses& given, const Date& today) {
  std::vector<CardGroup> card;
  for (const ScheduleGroup& s : VaccineSchedule()) {
    const Date due = born.Add(s.due[0], s.due[1], s.due[2]);
    const Date until = born.Add(s.until[0], s.until[1], s.until[2]);
    CardGroup g;
    g.label = std::string(s.label);
    g.due_on = due.String();
    g.until = until.String();
    // Holds until a required dose is found missing. "9–12 months" is complete with MR-1, FIPV-3
    // and PCV-BOOST, with or without the optional JE-1.
    bool complete = true;
    for (const Dose& d : s.doses) {
      CardDose cd{d, std::nullopt};
      auto it = given.find(d.code);
      if (it != given.end()) {
        cd.given = it->second;
      } else if (!d.optional) {
        complete = false;
      }
      g.doses.push_back(std::move(cd));
    }
    // Completeness comes before the dates, so doses given early make a group done ahead of its due
    // day and a late one ends being overdue. Both date tests are strict: the due day and the until
    // day themselves count as due.
    if (complete) {
      g.status = "done";
    } else if (today < due) {
      g.status = "upcoming";
    } else if (today > until) {
      g.status = "overdue";
    } else {
      g.status = "due";
    }
    card.push_back(std::move(g));
  }
  return card;
}

// Takes the first unfinished group in schedule order, so an old overdue group hides the later ones
// until it is completed. With only the "At birth" group done, the index is 1.
std::optional<NextGroup> NextDue(const Date& born, const GivenDoses& given, const Date& today) {
  std::vector<CardGroup> card = Card(born, given, today);
  for (size_t i = 0; i < card.size(); ++i) {
    if (card[i].status != "done") return NextGroup{std::move(card[i]), static_cast<int>(i)};
  }
  return std::nullopt;
}

Vaccinations::Vaccinations(std::shared_ptr<store::DB> db, const Clock& clock)
    : db_(std::move(db)), clock_(clock) {}

// The left join keeps doses that have no giver on the staff table, with an empty name; an inner
// join would drop every dose given elsewhere from the card.
Result<GivenDoses> Vaccinations::Given(store::Runner& on, int64_t patient_id) {
  auto rows = on.Query(
      "SELECT i.vaccine, i.given_on, COALESCE(s.name, ''), i.elsewhere, i.place, i.batch "
      "FROM immunisations i LEFT JOIN staff s ON s.id = i.given_by WHERE i.patient_id = ?",
      {patient_id});
  if (!rows.ok()) return Error::Wrap(rows.error(), "reading the vaccinations");
  GivenDoses given;
  for (const store::Row& r : *rows) {
    given[r.Text(0)] = GivenDose{r.Text(1), r.Text(2), r.Bool(3), r.Text(4), r.Text(5)};
  }
  return given;
}

Result<Date> Vaccinations::BirthDate(store::Runner& on, int64_t patient_id) {
  auto row = on.QueryRow("SELECT COALESCE(date_of_birth, '') FROM patients WHERE id = ?", {patient_id});
  if (!row.ok()) return NotFound("patient " + std::to_string(patient_id));
  auto born = ParseDate(row->Text(0));
  if (!born.ok()) return ErrNeedsBirthDate;
  return *born;
}

Result<VaccineCard> Vaccinations::PatientCard(const Ctx& ctx, int64_t patient_id) {
  auto on = db_->On(ctx);
  CORV_ASSIGN_OR_RETURN(Date born, BirthDate(on, patient_id));
  CORV_ASSIGN_OR_RETURN(GivenDoses given, Given(on, patient_id));
  // The clock is read once, so all groups are judged against the same local date.
  return VaccineCard{born.String(), Card(born, given, timeutil::LocalDate(clock_.Now()))};
}

Error Vaccinations::Record(const Ctx& ctx, int64_t patient_id, int64_t staff_id, const RecordDose& dose) {
  bool known = false;
  for (const ScheduleGroup& g : VaccineSchedule()) {
    // The match is exact, case included: "OPV-1" is known, "opv-1" is not. A stored code that
    // differed would never be found by Card.
    for (const Dose& d : g.doses) known = known || d.code == dose.vaccine;
  }
  if (!known) return ErrNotOnSchedule;
  auto on = db_->On(ctx);
  CORV_ASSIGN_OR_RETURN(Date born, BirthDate(on, patient_id));
  auto day = ParseDate(dose.given_on);
  // The parse result must be tested first, since the date may be used only when it is there. The
  // birth day itself is allowed, as the birth doses need it, and so is today.
  if (!day.ok() || *day < born || *day > timeutil::LocalDate(clock_.Now())) return ErrDoseDay;
  const std::string place = text::TrimSpace(dose.place);
  if (dose.elsewhere && place.empty()) return ErrDoseNeedsPlace;

  // A dose given elsewhere has a null giver, but recorded_by still names the staff member who
  // entered it.
  auto res = on.Exec(
      "INSERT INTO immunisations (patient_id, vaccine, given_on, given_by, elsewhere, place, batch, "
      "recorded_by, recorded_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)",
      {patient_id, dose.vaccine, dose.given_on, dose.elsewhere ? store::Value() : store::Value(staff_id),
       dose.elsewhere, place, text::TrimSpace(dose.batch), staff_id, clock_.Now()});
  if (!res.ok()) {
    // The insert itself decides on duplicates, so of two people recording the same dose at once
    // one gets this error. A lookup beforehand would leave a gap between them.
    if (store::IsUniqueViolation(res.error())) return ErrDoseRecorded;
    return res.error();
  }
  return {};
}

}  // namespace corv::service
