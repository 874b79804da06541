// The bill-line view: every bill line as the reports count it.
//
// A health-check package is billed as one line whose pieces are recorded in
// invoice_item_parts; the owner's reports and the doctors' payouts count each
// piece under its own category. This view opens such lines into their parts
// and passes every other line through whole, so every report reads bill lines
// the same way.
//
// Columns, in order:
//   line_id, invoice_id, description, category, rate_item_id, qty,
//   unit_price_paise, discount_paise, amount_paise, part_rate_item_id,
//   share_ppm
// A plain line (no package) has share 1000000 and a NULL part_rate_item_id.
// A package line appears once per part, with the line's unit price, discount
// and amount each scaled by the part's share_ppm / 1000000 in integer
// arithmetic (fractions dropped), the part's description, category and rate
// item, and the line's quantity. A package line without parts does not appear.
//
// The SQL is the same on SQLite and PostgreSQL (integer division truncates on
// both for non-negative values).
#pragma once

#include <string>
#include <string_view>

namespace corv::service {

// A parenthesised derived table, to be used as `FROM <BillLinesView()> bl`.
std::string_view BillLinesView();
// The same view over only the bill lines that pass `line_filter`, a
// condition on the invoice_items alias `ii` (such as "ii.invoice_id IN
// (...)"). The filter stands in both halves of the view, so that each reads
// only the lines it needs (the engines do not push an outer condition into a
// UNION ALL): its placeholders, if any, appear twice and take their
// arguments twice, in order.
std::string BillLinesWhere(std::string_view line_filter);

// COUNT(DISTINCT patient_column) over bills, leaving out the record that the
// pharmacy's counter sales are billed to, which is nobody.
std::string CountPatients(std::string_view patient_column);

// The share of `paise` for a part of `share_ppm` parts per million, truncated
// the way the view truncates.
constexpr long long SharePaise(long long paise, long long share_ppm) { return paise * share_ppm / 1000000; }

}  // namespace corv::service
