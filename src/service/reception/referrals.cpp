// How patients came: recording the answer at the first registration, and
// finding the referring doctors, camps and listings as the desk types.
#include <cctype>

#include "base/text.h"
#include "service/common/client_id.h"
#include "service/common/errors.h"
#include "service/reception/reception.h"
#include "store/collect.h"

namespace corv::service {

namespace {

// These ways need a named source, so RecordReferral demands a referrer for them and Referrers
// searches only among them.
bool TakesReferrer(std::string_view way) { return way == "doctor" || way == "camp" || way == "online"; }

// Blank counts as valid because the question may go unanswered; RecordReferral then returns
// without writing.
bool ValidWay(std::string_view way) {
  return way.empty() || way == "walk_in" || way == "patient" || TakesReferrer(way);
}

// Runs of white space become one blank; the ends are trimmed.
std::string Clean(std::string_view s) {
  std::string out;
  bool blank = false;
  for (char c : text::CleanName(s)) {
    // The cast keeps bytes above 127, as in UTF-8 names, from reaching isspace as negative values,
    // which is undefined behaviour.
    if (std::isspace(static_cast<unsigned char>(c))) {
      blank = true;
      continue;
    }
    // The blank is written only once another character follows, so a run at the end is dropped:
    // "City  Clinic " becomes "City Clinic".
    if (blank) out.push_back(' ');
    blank = false;
    out.push_back(c);
  }
  return out;
}

}  // namespace

// Works inside the caller's transaction, so a referrer added here is kept only if the registration
// commits.
Error Reception::RecordReferral(store::Tx& tx, int64_t patient_id, const Referral& ref) {
  if (!ValidWay(ref.came_through)) return ErrCameThrough;
  if (ref.came_through.empty()) return {};

  std::optional<int64_t> referrer;
  if (TakesReferrer(ref.came_through)) {
    if (ref.referrer_id != 0) {
      // A picked referrer wins over a typed one: with an id, the name and place in the request are
      // ignored.
      CORV_RETURN_IF_ERROR(CheckClientID(tx, "referrers", ref.referrer_id, "referrer"));
      referrer = ref.referrer_id;
    } else {
      std::string name = Clean(ref.referrer_name);
      std::string place = Clean(ref.referrer_place);
      if (name.empty()) return ErrNameTheReferrer;
      // Reuses a typed referrer that differs only in letter case, so "City Clinic" and "city
      // clinic" of one kind and place share a row. If several match, the lowest id is taken, which
      // keeps the choice stable.
      auto rows = tx.Query(
          "SELECT id FROM referrers WHERE kind = ? AND LOWER(name) = LOWER(?) AND LOWER(place) = LOWER(?) "
          "ORDER BY id LIMIT 1",
          {ref.came_through, name, place});
      if (!rows.ok()) return rows.error();
      if (!rows->empty()) {
        referrer = (*rows)[0].Int(0);
      } else {
        auto id = tx.InsertID("INSERT INTO referrers (kind, name, place, created_at) VALUES (?, ?, ?, ?)",
                              {ref.came_through, name, place, clock_.Now()});
        if (!id.ok()) return Error::Wrap(id.error(), "adding the referrer");
        referrer = *id;
      }
    }
  }

  // The referrer stays null for walk_in and patient even when the request carried an id or a name,
  // so those ways never point at a referrer.
  auto res = tx.Exec(
      "UPDATE patients SET came_through = ?, referrer_id = ?, referral_note = ?, updated_at = ? WHERE id = ?",
      {ref.came_through, referrer, text::TrimSpace(ref.note), store::SQLTime(clock_.Now()), patient_id});
  if (!res.ok()) return Error::Wrap(res.error(), "recording how the patient came");
  return {};
}

Result<std::vector<Referrer>> Reception::Referrers(const Ctx& ctx, std::string_view kind,
                                                   std::string_view q) {
  std::vector<Referrer> out;
  // An unknown kind, or one without referrers, gives an empty list and not an error.
  if (!TakesReferrer(kind)) return out;
  // The text's own % and _ act as wildcards, as the desk's search always did.
  std::string pattern = "%" + text::ToLower(text::TrimSpace(q)) + "%";
  // A blank search text makes the pattern "%%", which matches every name, so the desk gets the
  // first 20 of that kind by name. The id breaks ties to keep the order steady.
  auto rows = db_->Query(ctx,
                         "SELECT id, kind, name, place FROM referrers WHERE kind = ? AND "
                         "(LOWER(name) LIKE ? OR LOWER(place) LIKE ?) ORDER BY name, id LIMIT 20",
                         {std::string(kind), pattern, pattern});
  if (!rows.ok()) return Error::Wrap(rows.error(), "finding referrers");
  return store::Collect(*rows, [](const store::Row& r) {
    return Referrer{r.Int(0), r.Text(1), r.Text(2), r.Text(3)};
  });
}

}  // namespace corv::service
