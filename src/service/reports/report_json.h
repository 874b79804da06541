// The JSON pieces the report records share.
#pragma once

#include <string_view>

#include "base/json.h"

namespace corv::service {

// key: an array of the records, each written by its WriteJSON ([] when
// there are none).
template <class List>
void WriteList(json::Writer& w, std::string_view key, const List& records) {
  w.Key(key).BeginArray();
  for (const auto& r : records) r.WriteJSON(w);
  w.EndArray();
}

}  // namespace corv::service
