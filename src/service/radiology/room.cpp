// The patient in the room: the take-in with its pregnancy and PCPNDT
// checks, and the X-ray's taken step.
#include "service/radiology/radiology.h"

namespace corv::service {

// Every refusal comes before the move to in_room. An ultrasound needs someone who may report, as
// SaveReport accepts it straight from the room.
Result<Study> Radiology::TakeIn(const Ctx& ctx, int64_t id, std::string_view pregnant, bool doctor_agreed,
                                const domain::Staff& by) {
  auto on = db_->On(ctx);
  CORV_ASSIGN_OR_RETURN(service::Study s, ReadOne(on, id));
  if (s.status != "waiting") return ErrStudyMovedOn;
  std::string answer;
  // When the question does not apply, whatever was passed is ignored and an empty answer is
  // stored.
  if (s.asks_pregnancy) {
    if (pregnant != "no" && pregnant != "yes" && pregnant != "unsure") return ErrAskPregnancy;
    answer = std::string(pregnant);
  }
  // "unsure" is held to the same checks as "yes".
  const bool may_be_pregnant = answer == "yes" || answer == "unsure";
  if (s.modality == "usg") {
    const RadiologyRights rights = RadiologyStaff(on, by.id);
    if (!rights.reports) return ErrScanNeedsReporter;
    if (may_be_pregnant) {
      if (!rights.pcpndt_listed) return ErrNotPCPNDTListed;
      // A first try with "yes" and no Form F ends here with the study still waiting; once the form
      // is filed, the same call goes through.
      if (s.form_f.empty()) {
        // Kept so the study shows that it needs its Form F; the refusal
        // stands whether or not this is stored.
        (void)db_->Exec(ctx, "UPDATE radiology_studies SET pregnant = ? WHERE id = ?", {answer, id});
        return ErrFormFFirst;
      }
    }
  } else if (may_be_pregnant && !doctor_agreed) {
    return ErrAskOrderingDoctor;
  }
  CORV_RETURN_IF_ERROR(db_->InTx(ctx, [&](store::Tx& tx) -> Error {
    CORV_ASSIGN_OR_RETURN(auto moved,
                          tx.Exec("UPDATE radiology_studies SET status = 'in_room', pregnant = ?, "
                                  "taken_by = ?, taken_at = ? WHERE id = ? AND status = 'waiting'",
                                  {answer, by.id, clock_.Now(), id}));
    // Of two take-ins at once, the second finds the status no longer waiting and changes nothing.
    if (moved.rows_affected == 0) return ErrStudyMovedOn;
    Changed(tx, id);
    return {};
  }));
  return Study(ctx, id);
}

// The UPDATE is both check and move: reporting "ordering" ends at done, anything else goes to
// to_report for SaveReport. An unknown id, an ultrasound or a study not in the room all give
// ErrStudyMovedOn.
Result<Study> Radiology::Taken(const Ctx& ctx, int64_t id) {
  CORV_RETURN_IF_ERROR(db_->InTx(ctx, [&](store::Tx& tx) -> Error {
    CORV_ASSIGN_OR_RETURN(auto moved, tx.Exec("UPDATE radiology_studies SET status = CASE WHEN reporting = "
                                              "'ordering' THEN 'done' ELSE 'to_report' END "
                                              "WHERE id = ? AND modality = 'xray' AND status = 'in_room'",
                                              {id}));
    if (moved.rows_affected == 0) return ErrStudyMovedOn;
    Changed(tx, id);
    return {};
  }));
  return Study(ctx, id);
}

}  // namespace corv::service
