// The referral report: new patients per source and referrals within the
// clinic over a period.
#include <algorithm>
#include <map>
#include <tuple>

#include "base/json.h"
#include "domain/lookup.h"
#include "service/reports/analytics.h"

namespace corv::service {

void ReferralSource::WriteJSON(json::Writer& w) const {
  w.BeginObject()
      .Field("kind", kind)
      .Field("label", label)
      .OptString("place", place)
      .Field("new", new_patients)
      .Field("visits", visits)
      .Field("cameBack", came_back)
      .EndObject();
}

void InternalReferral::WriteJSON(json::Writer& w) const {
  w.BeginObject().Field("from", from).Field("to", to).Field("count", count).EndObject();
}

void ReferralReport::WriteJSON(json::Writer& w) const {
  // Key leaves the writer waiting for a value, which the period's own WriteJSON must supply next.
  w.BeginObject().Key("period");
  period.WriteJSON(w);
  w.Field("new", new_patients).Key("sources").BeginArray();
  for (const auto& s : sources) s.WriteJSON(w);
  w.EndArray().Key("internal").BeginArray();
  for (const auto& r : internal) r.WriteJSON(w);
  w.EndArray().EndObject();
}

Result<ReferralReport> Analytics::Referrals(const Ctx& ctx, const Period& period) {
  ReferralReport report;
  report.period = period;
  const auto [from_day, to_day] = period.Dates();

  // The inner query finds each patient's first visit over all time, and only then does the outer
  // WHERE keep those whose first day is in the period; filtering inside would make old patients
  // look new. The visit count therefore also takes in visits after the period. The next visit must
  // be on a later day, so a second token on the first day is no return. Cancelled visits count
  // nowhere.
  auto rows = db_->Query(
      ctx,
      "SELECT p.id, p.came_through, COALESCE(r.name, ''), COALESCE(r.place, ''), f.first_day, "
      "(SELECT MIN(n.token_date) FROM visits n WHERE n.patient_id = p.id AND n.status <> 'cancelled' "
      "AND n.token_date > f.first_day), f.visits "
      "FROM (SELECT patient_id, MIN(token_date) AS first_day, COUNT(*) AS visits FROM visits "
      "WHERE status <> 'cancelled' GROUP BY patient_id) f "
      "JOIN patients p ON p.id = f.patient_id LEFT JOIN referrers r ON r.id = p.referrer_id "
      "WHERE f.first_day >= ? AND f.first_day < ? ORDER BY p.id",
      {from_day, to_day});
  if (!rows.ok()) return Error::Wrap(rows.error(), "reading where patients came from");

  // Maps kind, name and place to a position in report.sources. A position stays valid when
  // push_back moves the vector's elements, where a pointer would not.
  std::map<std::tuple<std::string, std::string, std::string>, size_t> index;
  for (const store::Row& r : *rows) {
    std::string kind = r.Text(1), name = r.Text(2), place = r.Text(3);
    auto key = std::make_tuple(kind, name, place);
    auto it = index.find(key);
    if (it == index.end()) {
      ReferralSource s;
      s.kind = kind;
      s.label = name.empty() ? std::string(domain::ReferralLabel(kind)) : name;
      s.place = place;
      // The size is read before the push_back below, so it is the position the new source will
      // take.
      it = index.emplace(std::move(key), report.sources.size()).first;
      report.sources.push_back(std::move(s));
    }
    ReferralSource& s = report.sources[it->second];
    ++s.new_patients;
    s.visits += r.Int(6);
    auto first = ParseDate(r.Text(4));
    auto next = ParseDate(r.Text(5));
    // Both dates must parse and be at most 90 days apart: a first visit on 1 March counts as a
    // return with a next visit on 30 May, but not on 31 May. The return may fall after the
    // period's end.
    if (first.ok() && next.ok() && next->DaysSinceEpoch() - first->DaysSinceEpoch() <= 90) ++s.came_back;
    ++report.new_patients;
  }
  // Most new patients first; sources with equal counts keep the order in which they were first
  // met, which follows patient id.
  std::stable_sort(
      report.sources.begin(), report.sources.end(),
      [](const ReferralSource& a, const ReferralSource& b) { return a.new_patients > b.new_patients; });

  // Visits were matched by calendar day, but consultations carry a creation time, so this query
  // takes the period's bounds from Args instead of Dates.
  const auto [from_at, to_at] = period.Args();
  auto internal = db_->Query(ctx,
                             "SELECT d.name, t.name, t.speciality, COUNT(*) FROM consultations c "
                             "JOIN staff d ON d.id = c.doctor_id JOIN staff t ON t.id = c.refer_to "
                             "WHERE c.refer_to IS NOT NULL AND c.created_at >= ? AND c.created_at < ? "
                             "GROUP BY d.name, t.name, t.speciality ORDER BY COUNT(*) DESC, d.name, t.name",
                             {from_at, to_at});
  if (!internal.ok()) return Error::Wrap(internal.error(), "reading referrals within the clinic");
  for (const store::Row& r : *internal) {
    std::string to = r.Text(1);
    // The speciality follows the name only when there is one, so no separator is left dangling.
    if (std::string spec = r.Text(2); !spec.empty()) to += " · " + spec;
    report.internal.push_back(InternalReferral{r.Text(0), std::move(to), r.Int(3)});
  }
  return report;
}

}  // namespace corv::service
