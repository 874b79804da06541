// Vitals: readings of a visit, the nurse's list of who still needs them,
// and the clinic's default figures for the form.
#include <charconv>

#include "base/text.h"
#include "realtime/hub.h"
#include "service/clinical/clinical.h"
#include "service/clinical/result_values.h"
#include "service/common/age_sex.h"
#include "service/common/client_id.h"
#include "service/common/open_visits.h"
#include "service/common/publish.h"
#include "store/collect.h"
#include "store/settings.h"

namespace corv::service {

namespace {

constexpr std::string_view kSystolic = "vitals.default_systolic";
constexpr std::string_view kDiastolic = "vitals.default_diastolic";
constexpr std::string_view kPulse = "vitals.default_pulse";
constexpr std::string_view kTempF = "vitals.default_temp_f";
constexpr std::string_view kSpO2 = "vitals.default_spo2";

// A stored figure; text that is no number reads as 0.
template <class T>
T Figure(const std::string& s) {
  T v{};
  auto r = std::from_chars(s.data(), s.data() + s.size(), v);
  return r.ec == std::errc() ? v : T{};
}

}  // namespace

Error Clinical::RecordVitals(const Ctx& ctx, int64_t visit_id, int64_t staff_id, const VitalsReading& v) {
  return db_->InTx(ctx, [&](store::Tx& tx) -> Error {
    // The engine's foreign key does not see the clinic's binding.
    CORV_RETURN_IF_ERROR(CheckClientID(tx, "visits", visit_id, "visit"));
    auto in = tx.Exec(
        "INSERT INTO vitals (visit_id, bp_systolic, bp_diastolic, pulse, temp_f, spo2, weight_kg, height_cm, "
        "head_circumference_cm, recorded_by, recorded_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
        {visit_id, v.bp_systolic, v.bp_diastolic, v.pulse, v.temp_f, v.spo2, v.weight_kg, v.height_cm,
         v.head_circumference_cm, staff_id, clock_.Now()});
    if (!in.ok()) return Error::Wrap(in.error(), "saving vitals");
    PublishAfterCommit(tx, hub_, realtime::topic::kTokens, "vitals_recorded");
    return Error();
  });
}

Result<std::vector<QueueItem>> Clinical::VitalsPending(const Ctx& ctx) {
  const Date local = timeutil::LocalDate(clock_.Now());
  const std::string today = local.String();
  Clause work = DaysWork(local);
  store::Args args = std::move(work.args);
  args.emplace_back(today);
  // The visits the desk and the doctor queue, earlier days' still open
  // ones too, that have no vitals yet. An earlier day's visit with no
  // doctor (the visit a bill for the lab opens) waits for no one's vitals.
  auto rows = db_->Query(ctx,
                         "SELECT v.id, v.token, p.name, p.age_years, p.sex, p.allergies, v.reason, s.name, "
                         "v.status, v.arrived_at, v.token_date "
                         "FROM visits v JOIN patients p ON p.id = v.patient_id "
                         "LEFT JOIN staff s ON s.id = v.doctor_id WHERE " +
                             work.sql +
                             " AND (v.token_date = ? OR v.doctor_id IS NOT NULL) "
                             "AND v.status NOT IN ('closed', 'cancelled') "
                             "AND NOT EXISTS (SELECT 1 FROM vitals vt WHERE vt.visit_id = v.id) "
                             "ORDER BY v.arrived_at, v.id",
                         args);
  if (!rows.ok()) return Error::Wrap(rows.error(), "reading patients needing vitals");
  return store::Collect(*rows, [&today](const store::Row& r) {
    QueueItem q;
    q.order_id = r.Int(0);  // a visit has no order
    q.visit_id = r.Int(0);
    q.token = r.OptText(1);
    q.patient_name = r.Text(2);
    q.age_sex = AgeAndSexWord(r.OptInt(3), r.Text(4));
    q.allergies = r.Text(5);
    q.description = r.Text(6);
    q.doctor = r.OptText(7);
    q.status = r.Text(8);
    q.ordered_at = TimeText(r, 9);
    if (std::string day = r.Text(10); day != today) q.token_date = std::move(day);
    return q;
  });
}

Result<VitalsDefaults> Clinical::VitalsDefaults(const Ctx& ctx) {
  auto on = db_->On(ctx);
  auto s = store::ReadSettings(on, {kSystolic, kDiastolic, kPulse, kTempF, kSpO2});
  if (!s.ok()) return Error::Wrap(s.error(), "reading the vitals defaults");
  // The clinic edition seeds the rows; until the owner saves, the hosted
  // edition has none and the built-in figures stand.
  service::VitalsDefaults d;
  if (s->Has(kSystolic)) d.systolic = Figure<int64_t>(s->Get(kSystolic));
  if (s->Has(kDiastolic)) d.diastolic = Figure<int64_t>(s->Get(kDiastolic));
  if (s->Has(kPulse)) d.pulse = Figure<int64_t>(s->Get(kPulse));
  if (s->Has(kTempF)) d.temp_f = Figure<double>(s->Get(kTempF));
  if (s->Has(kSpO2)) d.spo2 = Figure<int64_t>(s->Get(kSpO2));
  return d;
}

Error Clinical::SetVitalsDefaults(const Ctx& ctx, const service::VitalsDefaults& d) {
  return store::SaveSettings(ctx, *db_,
                             {{std::string(kSystolic), std::to_string(d.systolic)},
                              {std::string(kDiastolic), std::to_string(d.diastolic)},
                              {std::string(kPulse), std::to_string(d.pulse)},
                              {std::string(kTempF), text::PlainDecimal(d.temp_f)},
                              {std::string(kSpO2), std::to_string(d.spo2)}},
                             clock_.Now());
}

}  // namespace corv::service
