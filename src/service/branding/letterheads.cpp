// Letterheads, the paper of printed documents and doctors' signatures.
#include <utility>

#include "base/text.h"
#include "service/branding/branding.h"
#include "service/common/client_id.h"
#include "service/common/errors.h"
#include "store/collect.h"
#include "store/settings.h"
#include "store/tx_lock.h"

namespace corv::branding {

namespace {

// Saves and lists the clinic's letterheads and picks the paper a document is printed on. A save
// cleans the texts, checks the margin and the named assets, then writes the row and unmarks the
// other defaults in one transaction. The list comes back with the default first, and Paper leans
// on that order for its fallback before it adds the credit line from the settings. This column
// list and LetterheadFromRow are matched by position, so a column added to one must be added at
// the same place in the other.
constexpr const char* kLetterheadColumns =
    "id, name, is_default, clinic_name, subtitle, registration_no, footer_text, paper, margin_top_mm, "
    "preprinted, show_doctor_block, show_signature, show_credit_line, logo_asset_id, heading_font_id, "
    "body_font_id";

Letterhead LetterheadFromRow(const store::Row& r) {
  Letterhead l;
  l.id = r.Int(0);
  l.name = r.Text(1);
  l.is_default = r.Bool(2);
  l.clinic_name = r.Text(3);
  l.subtitle = r.Text(4);
  l.registration_no = r.Text(5);
  l.footer_text = r.Text(6);
  l.paper = r.Text(7);
  l.margin_top_mm = static_cast<int>(r.Int(8));
  l.preprinted = r.Bool(9);
  l.show_doctor_block = r.Bool(10);
  l.show_signature = r.Bool(11);
  l.show_credit_line = r.Bool(12);
  // The three asset ids may be null in the row, and null stays an empty optional, which is how the
  // rest of the code knows that no file is named.
  l.logo_asset_id = r.OptInt(13);
  l.heading_font_id = r.OptInt(14);
  l.body_font_id = r.OptInt(15);
  return l;
}

}  // namespace

// The id taken here decides what SaveLetterhead does with the result: above 0 it updates that row,
// otherwise it inserts a new one.
void Letterhead::Read(json::Fields& f) {
  f.Int("id", &id)
      .Str("name", &name)
      .Bool("isDefault", &is_default)
      .Str("clinicName", &clinic_name)
      .Str("subtitle", &subtitle)
      .Str("registrationNo", &registration_no)
      .Str("footerText", &footer_text)
      .Str("paper", &paper)
      .Int("marginTopMm", &margin_top_mm)
      .Bool("preprinted", &preprinted)
      .Bool("showDoctorBlock", &show_doctor_block)
      .Bool("showSignature", &show_signature)
      .Bool("showCreditLine", &show_credit_line)
      .OptInt("logoAssetId", &logo_asset_id)
      .OptInt("headingFontId", &heading_font_id)
      .OptInt("bodyFontId", &body_font_id);
}

// Writes the same keys that Read takes, so a letterhead that was listed can be edited and sent
// back as a save. A key renamed here has to be renamed there.
void Letterhead::WriteJSON(json::Writer& w) const {
  w.BeginObject()
      .Field("id", id)
      .Field("name", name)
      .Field("isDefault", is_default)
      .Field("clinicName", clinic_name)
      .Field("subtitle", subtitle)
      .Field("registrationNo", registration_no)
      .Field("footerText", footer_text)
      .Field("paper", paper)
      .Field("marginTopMm", margin_top_mm)
      .Field("preprinted", preprinted)
      .Field("showDoctorBlock", show_doctor_block)
      .Field("showSignature", show_signature)
      .Field("showCreditLine", show_credit_line)
      .OptInt("logoAssetId", logo_asset_id)
      .OptInt("headingFontId", heading_font_id)
      .OptInt("bodyFontId", body_font_id)
      .EndObject();
}

Result<std::vector<Letterhead>> Branding::Letterheads(const Ctx& ctx) {
  // Paper takes the first row as its fallback, so the default must sort first: is_default is 1 or
  // 0, and DESC puts the 1 on top. The id settles the order of letterheads with equal names.
  auto rows = db_->Query(ctx, std::string("SELECT ") + kLetterheadColumns +
                                  " FROM letterheads WHERE active = 1 ORDER BY is_default DESC, name, id");
  if (!rows.ok()) return Error::Wrap(rows.error(), "reading letterheads");
  return store::Collect(*rows, LetterheadFromRow);
}

// Returns the id of the row written, which for a new letterhead is the one the insert gave. The
// input is copied first because the texts and the paper are corrected before they are stored.
Result<int64_t> Branding::SaveLetterhead(const Ctx& ctx, const Letterhead& in) {
  Letterhead lh = in;
  // Every text of it is printed on the clinic's documents.
  for (std::string* t : {&lh.name, &lh.clinic_name, &lh.subtitle, &lh.registration_no, &lh.footer_text}) {
    *t = text::CleanName(*t);
  }
  // Tested after the cleaning, so a name of which nothing is left gets this one as well.
  if (lh.name.empty()) lh.name = "Letterhead";
  // The match is exact and a mismatch is no error: "a4" or an empty paper is stored as A5.
  if (lh.paper != "A4" && lh.paper != "A5") lh.paper = "A5";
  if (lh.margin_top_mm < 0) return ErrNegativeMargin;
  // These 15 values stand in the order of the columns in both statements below. The update appends
  // the time and the id, the insert appends the time twice, so each ends with 17 values for its 17
  // placeholders.
  const store::Args fields = {
      lh.name,
      lh.is_default,
      lh.clinic_name,
      lh.subtitle,
      lh.registration_no,
      lh.footer_text,
      lh.paper,
      lh.margin_top_mm,
      lh.preprinted,
      lh.show_doctor_block,
      lh.show_signature,
      lh.show_credit_line,
      lh.logo_asset_id,
      lh.heading_font_id,
      lh.body_font_id,
  };
  int64_t id = lh.id;
  Error err = db_->InTx(ctx, [&](store::Tx& tx) -> Error {
    // The row is written first and the other defaults cleared after: an id
    // that names no letterhead of the clinic changes nothing.
    // Saves that mark a default take turns, so that one marked at the same
    // moment is cleared in its turn and one default is left.
    if (lh.is_default) CORV_RETURN_IF_ERROR(store::LockName(tx, "default letterhead"));
    // The files named must be the clinic's own: the foreign keys alone
    // would take another clinic's.
    for (const auto& [asset, what] : {std::pair{lh.logo_asset_id, "logo"},
                                      std::pair{lh.heading_font_id, "heading font"},
                                      std::pair{lh.body_font_id, "body font"}}) {
      // An id that is not set is skipped. A failed check returns before the row is written.
      if (asset) CORV_RETURN_IF_ERROR(service::CheckClientID(tx, "brand_assets", *asset, what));
    }
    if (id > 0) {
      store::Args args = fields;
      args.push_back(clock_.Now());
      args.push_back(id);
      auto r = tx.Exec(
          "UPDATE letterheads SET name = ?, is_default = ?, clinic_name = ?, subtitle = ?, "
          "registration_no = ?, footer_text = ?, paper = ?, margin_top_mm = ?, preprinted = ?, "
          "show_doctor_block = ?, show_signature = ?, show_credit_line = ?, logo_asset_id = ?, "
          "heading_font_id = ?, body_font_id = ?, updated_at = ? WHERE id = ?",
          args);
      if (!r.ok()) return r.error();
      if (r->rows_affected == 0) return service::NotFound("letterhead " + std::to_string(id));
    } else {
      store::Args args = fields;
      args.push_back(clock_.Now());
      args.push_back(clock_.Now());
      auto r = tx.InsertID(
          "INSERT INTO letterheads (name, is_default, clinic_name, subtitle, registration_no, footer_text, "
          "paper, margin_top_mm, preprinted, show_doctor_block, show_signature, show_credit_line, "
          "logo_asset_id, heading_font_id, body_font_id, created_at, updated_at) "
          "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
          args);
      if (!r.ok()) return Error::Wrap(r.error(), "creating the letterhead");
      // The new id has to be known before the defaults are cleared: the clearing spares only this
      // id, and with the old 0 it would unmark the new row too.
      id = *r;
    }
    if (lh.is_default) {
      // With letterhead 3 as the default and 5 saved as the new one, both are marked for a moment,
      // then this clears 3 and spares 5.
      auto r = tx.Exec("UPDATE letterheads SET is_default = 0 WHERE id <> ? AND is_default = 1", {id});
      if (!r.ok()) return r.error();
    }
    return Error();
  });
  if (err) return err;
  return id;
}

Result<DocumentPaper> Branding::Paper(const Ctx& ctx, int64_t letterhead_id) {
  CORV_ASSIGN_OR_RETURN(auto list, Letterheads(ctx));
  if (list.empty()) return service::NotFound("no letterhead is set up");
  DocumentPaper out;
  // The fallback for an id that is 0, unknown or no longer active: the default letterhead, or the
  // first by name when none is marked.
  out.letterhead = list.front();
  for (const Letterhead& l : list) {
    if (l.id == letterhead_id) {
      out.letterhead = l;
      break;
    }
  }
  auto on = db_->On(ctx);
  CORV_ASSIGN_OR_RETURN(store::Settings set, store::ReadSettings(on, {"branding.credit_line"}));
  const std::string& credit = set.Get("branding.credit_line");
  // Trimming serves only the test for blank; a credit line that has text is used exactly as it is
  // stored.
  out.credit_line = text::TrimSpaceView(credit).empty() ? std::string(kDefaultCreditLine) : credit;
  return out;
}

// Gives the signature with the highest id, so a later upload wins over an earlier one. A failed
// read gives the same empty result as a staff member without a signature.
std::optional<int64_t> Branding::SignatureOf(const Ctx& ctx, int64_t staff_id) {
  auto row = db_->QueryRow(ctx,
                           "SELECT id FROM brand_assets WHERE kind = 'signature' AND staff_id = ? "
                           "ORDER BY id DESC LIMIT 1",
                           {staff_id});
  if (!row.ok()) return std::nullopt;
  return row->Int(0);
}

}  // namespace corv::branding
