/*
 * Turns stored bill lines into work for the benches and reports how much of a health check's work
 * is back. QueueWork flattens a line, or the pieces of a package, into one list, then sends each
 * entry to a study, an order or nowhere, with OrderKindFor deciding the kind. ResultsPending later
 * counts those orders and studies through the bill line they carry.
 */
#include "service/clinical/orders.h"

#include <algorithm>
#include <vector>

#include "base/text.h"
#include "service/radiology/studies.h"

namespace corv::service {

std::string_view OrderKindFor(std::string_view routing) {
  if (routing == "lab") return "lab";
  if (routing == "nurse") return "procedure";
  if (routing == "stock") return "pharmacy";
  return "";
}

// A piece routed to the doctor counts although it makes no order, since ResultsPending finds
// health checks by such a piece on the visit's bill. The same routing on a plain line does not
// count.
bool NeedsVisit(const ResolvedLine& line) {
  if (!line.modality.empty() || !OrderKindFor(line.routes_to).empty()) return true;
  for (const auto& p : line.parts) {
    if (!p.piece.modality.empty() || !OrderKindFor(p.piece.routes_to).empty() ||
        p.piece.routes_to == "doctor") {
      return true;
    }
  }
  return false;
}

namespace {

// One piece of work in a common shape, so that plain lines and package pieces share the loop that
// queues them.
struct Work {
  std::optional<int64_t> rate_item_id;
  std::string description;
  std::string routing;
  std::string modality;
};

}  // namespace

Error QueueWork(store::Tx& tx, std::optional<int64_t> visit_id, int64_t line_id, int64_t ordered_by,
                const ResolvedLine& line, Time now) {
  std::vector<Work> work;
  // A package queues only its pieces; the package line's own routing and modality are not looked
  // at.
  if (line.package_id) {
    for (const auto& part : line.parts) {
      const PackagePiece& p = part.piece;
      auto r = tx.Exec(
          "INSERT INTO invoice_item_parts (invoice_item_id, rate_item_id, description, category, routes_to, "
          "alone_paise, share_ppm) VALUES (?, ?, ?, ?, ?, ?, ?)",
          {line_id, p.rate_item_id, p.name, p.category, p.routes_to, p.rate_paise, part.share_ppm});
      if (!r.ok()) return Error::Wrap(r.error(), "recording what the package includes");
      work.push_back({p.rate_item_id, p.name, p.routes_to, p.modality});
    }
  } else {
    work.push_back({line.rate_item_id, line.description, line.routes_to, line.modality});
  }
  // Stands after the package rows are written, so a bill without a visit still records what the
  // package includes.
  if (!visit_id) return {};
  for (const auto& w : work) {
    // Modality wins over routing: a piece with both gives a study and no order.
    if (!w.modality.empty()) {
      CORV_RETURN_IF_ERROR(
          QueueStudy(tx, *visit_id, line_id, w.rate_item_id, w.description, ordered_by, now));
      continue;
    }
    std::string_view kind = OrderKindFor(w.routing);
    if (kind.empty()) continue;
    auto r = tx.Exec(
        "INSERT INTO orders (visit_id, invoice_item_id, rate_item_id, kind, description, status, ordered_by, "
        "ordered_at) VALUES (?, ?, ?, ?, ?, 'pending_payment', ?, ?)",
        {*visit_id, line_id, w.rate_item_id, kind, w.description,
         ordered_by > 0 ? store::Value(ordered_by) : store::Value(), store::SQLTime(now)});
    if (!r.ok()) {
      return Error::Wrap(r.error(),
                         "creating the " + std::string(kind) + " order for " + text::Quote(w.description));
    }
  }
  return {};
}

std::map<int64_t, std::string> ResultsPending(const Ctx& ctx, store::DB& db,
                                              const std::vector<int64_t>& visit_ids) {
  // 1200 visits go as statements of 500, 500 and 200 ids.
  constexpr size_t kPerStatement = 500;
  std::map<int64_t, std::string> out;
  for (size_t from = 0; from < visit_ids.size(); from += kPerStatement) {
    std::string marks;
    store::Args args;
    for (size_t i = from; i < std::min(visit_ids.size(), from + kPerStatement); ++i) {
      marks += marks.empty() ? "?" : ", ?";
      args.emplace_back(visit_ids[i]);
    }
    auto rows = db.Query(
        ctx,
        "SELECT hc.id, "
        " (SELECT COUNT(*) FROM orders o JOIN invoice_items ii ON ii.id = o.invoice_item_id "
        "   WHERE o.visit_id = hc.id AND ii.package_id IS NOT NULL AND o.status <> 'cancelled') "
        "+ (SELECT COUNT(*) FROM radiology_studies rs JOIN invoice_items ii ON ii.id = rs.invoice_item_id "
        "   WHERE rs.visit_id = hc.id AND ii.package_id IS NOT NULL AND rs.status <> 'cancelled') AS total, "
        " (SELECT COUNT(*) FROM orders o JOIN invoice_items ii ON ii.id = o.invoice_item_id "
        "   WHERE o.visit_id = hc.id AND ii.package_id IS NOT NULL AND o.status = 'completed') "
        "+ (SELECT COUNT(*) FROM radiology_studies rs JOIN invoice_items ii ON ii.id = rs.invoice_item_id "
        "   WHERE rs.visit_id = hc.id AND ii.package_id IS NOT NULL AND rs.status IN ('done', 'reported')) "
        "AS back "
        "FROM visits hc WHERE hc.id IN (" +
            marks +
            ") AND EXISTS (SELECT 1 FROM invoices i JOIN invoice_items ii ON ii.invoice_id = i.id "
            "  JOIN invoice_item_parts p ON p.invoice_item_id = ii.id "
            "  WHERE i.visit_id = hc.id AND i.status = 'paid' AND p.routes_to = 'doctor')",
        args);
    // A failure in a later batch also discards what earlier batches found, so a partial list is
    // never returned.
    if (!rows.ok()) return {};
    for (const store::Row& r : *rows) {
      const int64_t total = r.Int(1);
      const int64_t back = r.Int(2);
      // With 5 pieces of work and 3 back the text reads 3 of 5. Cancelled work is in neither
      // count, and a visit with no package work left is skipped.
      if (total > 0 && back < total) {
        out[r.Int(0)] =
            "Health check: " + std::to_string(back) + " of " + std::to_string(total) + " results back";
      }
    }
  }
  return out;
}

}  // namespace corv::service
