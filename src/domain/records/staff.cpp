/*
 * Serialises a staff member into one JSON object on the caller's writer. The permission flags are
 * written even when false, so a reader sees an explicit value, while empty professional details
 * lose their keys.
 */
#include "domain/records/staff.h"

#include "base/json.h"

namespace corv::domain {

void Staff::WriteJSON(json::Writer& w) const {
  w.BeginObject()
      .Field("id", id)
      .Field("name", name)
      .Field("role", role)
      .OptString("speciality", speciality)
      .OptString("qualifications", qualifications)
      .OptString("councilRegNo", council_reg_no)
      .Field("discountCapPercent", discount_cap_percent)
      .Field("canApproveDiscount", can_approve_discount)
      .Field("active", active)
      .Field("practises", practises)
      .Field("reportsRadiology", reports_radiology)
      .Field("signsLabReports", signs_lab_reports)
      .EndObject();
}

}  // namespace corv::domain
