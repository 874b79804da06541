// Collecting the rows of a result into records.
//
//   CORV_ASSIGN_OR_RETURN(auto rows, db->Query(ctx, "SELECT id, name FROM referrers"));
//   return store::Collect(rows, [](const store::Row& r) { return Referrer{r.Int(0), r.Text(1)}; });
//
// read takes one const Row& and gives its record; Collect gives the records
// in the order of the rows. When read gives a Result<T> (a row that can turn
// out unreadable), Collect gives a Result<std::vector<T>>: the first row's
// failure, or every record.
#pragma once

#include <type_traits>
#include <utility>
#include <vector>

#include "base/error.h"
#include "store/db.h"

namespace corv::store {

namespace detail {
template <class T>
struct ResultOf : std::false_type {};
template <class T>
struct ResultOf<Result<T>> : std::true_type {
  using type = T;
};
}  // namespace detail

template <class Read>
auto Collect(const Rows& rows, Read&& read) {
  using Out = std::decay_t<std::invoke_result_t<Read&, const Row&>>;
  if constexpr (detail::ResultOf<Out>::value) {
    using T = typename detail::ResultOf<Out>::type;
    std::vector<T> out;
    out.reserve(rows.size());
    for (const Row& r : rows) {
      Out one = read(r);
      if (!one.ok()) return Result<std::vector<T>>(one.error());
      out.push_back(std::move(one).value());
    }
    return Result<std::vector<T>>(std::move(out));
  } else {
    std::vector<Out> out;
    out.reserve(rows.size());
    for (const Row& r : rows) out.push_back(read(r));
    return out;
  }
}

}  // namespace corv::store
