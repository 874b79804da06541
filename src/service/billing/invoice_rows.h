// Reading a stored bill into domain::Invoice: the select lists of an
// invoice and of its lines, each paired with the reader that takes its
// columns in that order, and the summary of what a package line covers.
// Shared by the billing service (inside its transactions) and the bill
// detail (Reads), so the two read a bill alike.
//
// Pure functions over rows; thread-safe.
#pragma once

#include <string>

#include "domain/records/invoice.h"
#include "store/db.h"

namespace corv::service {

// The first columns of a query over `invoices i` that ReadInvoice takes:
// the bill, its refunded amount (summed from refunds), paid and created at.
inline constexpr char kInvoiceColumns[] =
    "i.id, i.number, i.patient_id, i.visit_id, i.status, i.till, i.subtotal_paise, i.discount_paise, "
    "i.total_paise, i.tax_paise, "
    "COALESCE((SELECT SUM(r.amount_paise) FROM refunds r WHERE r.invoice_id = i.id), 0), i.paid_at, "
    "i.created_at";
// Fills inv's stored fields from a row that starts with kInvoiceColumns.
void ReadInvoice(const store::Row& row, domain::Invoice& inv);

// The first columns of a query over `invoice_items ii` that ReadInvoiceItem
// takes.
inline constexpr char kInvoiceItemColumns[] =
    "ii.id, ii.invoice_id, ii.rate_item_id, ii.description, ii.category, ii.qty, ii.unit_price_paise, "
    "ii.discount_paise, ii.amount_paise, ii.gst_rate_bp, ii.gst_paise, ii.is_custom, ii.package_id";
// A line from a row that starts with kInvoiceItemColumns (what it includes
// is left empty).
domain::InvoiceItem ReadInvoiceItem(const store::Row& row);

// The pieces of a package line, by the line's id, in the order they were
// stored; IncludesOf says in words what those rows hold.
inline constexpr char kLinePartsQuery[] =
    "SELECT description, routes_to FROM invoice_item_parts WHERE invoice_item_id = ? ORDER BY id";
std::string IncludesOf(const store::Rows& parts);

}  // namespace corv::service
