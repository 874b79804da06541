/*
 * Serialises a rate-card item into one JSON object, in the order of the chained calls. Reference
 * limits are independent, so an item may carry just one of them, and tube is written even when
 * empty, unlike unit or modality.
 */
#include "domain/records/rate_item.h"

#include "base/json.h"

namespace corv::domain {

void RateItem::WriteJSON(json::Writer& w) const {
  w.BeginObject()
      .Field("id", id)
      .Field("code", code)
      .Field("name", name)
      .Field("category", category)
      .Field("routesTo", routes_to)
      .Field("resultType", result_type)
      .OptString("unit", unit)
      .OptDouble("refLow", ref_low)
      .OptDouble("refHigh", ref_high)
      .Field("ratePaise", rate.value())
      .OptString("perUnitLabel", per_unit_label)
      .Field("isOpenPrice", is_open_price)
      .Field("gstRateBp", gst_rate_bp)
      .OptString("hsn", hsn)
      .Field("active", active)
      .OptString("modality", modality)
      .OptString("reportedBy", reported_by)
      .Field("tube", tube)
      .EndObject();
}

}  // namespace corv::domain
