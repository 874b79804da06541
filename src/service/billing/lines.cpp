/*
 * Maps bill lines and package pieces to and from JSON by key name alone; no value is checked or
 * priced here, so whoever takes a LineRequest must still validate its ids, quantity and amounts.
 */
#include "service/billing/lines.h"

namespace corv::service {

void LineRequest::Read(json::Fields& f) {
  f.Int("rateItemId", &rate_item_id)
      .Int("medicineId", &medicine_id)
      .Int("packageId", &package_id)
      .Str("description", &description)
      .Int("unitPricePaise", &unit_price_paise)
      .Int("qty", &qty)
      .Int("discountPaise", &discount_paise);
}

void PackagePiece::WriteJSON(json::Writer& w) const {
  w.BeginObject()
      .Field("rateItemId", rate_item_id)
      .Field("name", name)
      .Field("category", category)
      .Field("routesTo", routes_to)
      .OptString("modality", modality)
      .Field("ratePaise", rate_paise)
      .EndObject();
}

}  // namespace corv::service
