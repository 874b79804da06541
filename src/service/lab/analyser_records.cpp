/*
 * Maps the analyser records to and from the JSON of the routes. Only an analyser and its code
 * lines are read from requests; runs, their values and senders are only written. An analyser reads
 * and writes its code lines through their own methods, and a run writes its values the same way.
 * Absent numbers appear as null, while selected empty texts and zero ids lose their key
 * altogether.
 */
#include "service/lab/analyser_records.h"

namespace corv::service {

// The item name is not read: a request identifies the test by rateItemId, and the name only
// travels outwards.
void AnalyserCode::Read(json::Fields& f) {
  f.Str("code", &code)
      .Int("rateItemId", &rate_item_id)
      .Str("analyte", &analyte)
      .Str("unit", &unit)
      .OptDouble("refLow", &ref_low)
      .OptDouble("refHigh", &ref_high)
      .OptDouble("panicLow", &panic_low)
      .OptDouble("panicHigh", &panic_high);
}

void AnalyserCode::WriteJSON(json::Writer& w) const {
  // The chain is broken into statements so that a key can be skipped between others; the object
  // stays open until the last field closes it.
  w.BeginObject().Field("code", code).Field("rateItemId", rate_item_id);
  if (!item.empty()) w.Field("item", item);
  w.Field("analyte", analyte).Field("unit", unit);
  w.NullableDouble("refLow", ref_low);
  w.NullableDouble("refHigh", ref_high);
  w.NullableDouble("panicLow", panic_low);
  w.NullableDouble("panicHigh", panic_high).EndObject();
}

void AnalyserSender::WriteJSON(json::Writer& w) const {
  w.BeginObject()
      .Field("address", address)
      .Field("runs", runs)
      .Field("lastAt", last_at)
      .Field("newAddress", new_address)
      .EndObject();
}

// The listener's status, the last message, the error and the senders are not read, so a request
// cannot set them.
void Analyser::Read(json::Fields& f) {
  f.Int("id", &id)
      .Str("name", &name)
      .Str("discipline", &discipline)
      .Str("protocol", &protocol)
      .Int("port", &port)
      .Bool("active", &active)
      .Str("sourceAddress", &source_address)
      .Objects("codes", [&](json::Fields& c) { codes.emplace_back().Read(c); });
}

void Analyser::WriteJSON(json::Writer& w) const {
  w.BeginObject()
      .Field("id", id)
      .Field("name", name)
      .Field("discipline", discipline)
      .Field("protocol", protocol)
      .Field("port", port)
      .Field("active", active)
      .Field("sourceAddress", source_address)
      .Key("codes")
      .BeginArray();
  for (const auto& c : codes) c.WriteJSON(w);
  w.EndArray().Field("listening", listening);
  if (!address.empty()) w.Field("address", address);
  if (!last_at.empty()) w.Field("lastAt", last_at);
  if (!error.empty()) w.Field("error", error);
  if (!results_from.empty()) w.Field("resultsFrom", results_from);
  // Written even when there are no senders, as an empty array, unlike the optional texts above.
  w.Key("senders").BeginArray();
  for (const auto& s : senders) s.WriteJSON(w);
  w.EndArray().EndObject();
}

// The panic limits stay behind; only the critical mark is sent. A missing value is written as null
// beside its text, so the two can be told apart from a measured 0.
void RunValue::WriteJSON(json::Writer& w) const {
  w.BeginObject().Field("id", id).Field("code", code).Field("analyte", analyte);
  w.NullableDouble("value", value).Field("text", text).Field("unit", unit);
  w.NullableDouble("refLow", ref_low);
  w.NullableDouble("refHigh", ref_high).OptString("flag", flag).Field("critical", critical);
  if (!original.empty()) w.Field("original", original);
  // Zero stands for no order, so the key is left out instead of sending an id of 0.
  if (order_id != 0) w.Field("orderId", order_id);
  if (!test.empty()) w.Field("test", test);
  w.EndObject();
}

void Run::WriteJSON(json::Writer& w) const {
  w.BeginObject().Field("id", id).Field("analyser", analyser).Field("sample", sample);
  // The sample text is written regardless, so a run without a sample id still shows what it
  // arrived under.
  if (sample_id != 0) w.Field("sampleId", sample_id);
  if (!patient.empty()) w.Field("patient", patient);
  if (!age_sex.empty()) w.Field("ageSex", age_sex);
  w.Field("status", status).Field("receivedAt", received_at).Key("values").BeginArray();
  for (const auto& v : values) v.WriteJSON(w);
  w.EndArray().Field("critical", critical).Field("remarks", remarks);
  // Left out when empty, whereas values is an array in every answer.
  if (!unmapped.empty()) {
    w.Key("unmapped").BeginArray();
    for (const auto& c : unmapped) w.String(c);
    w.EndArray();
  }
  if (!from_address.empty()) w.Field("from", from_address);
  w.Field("newAddress", new_address).EndObject();
}

}  // namespace corv::service
