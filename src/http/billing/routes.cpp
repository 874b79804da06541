/*
 * Binds the billing paths to their handlers under the group that decides who may call them. A
 * handler is built once, at registration, and then serves the requests for its path. Reading is
 * often open to a wider group than changing: the rate card is listed for signed-in members but
 * saved by the owner. Paths are written without the /api that the handler headers show.
 */
#include "http/billing/routes.h"

#include "http/billing/accounts_handlers.h"
#include "http/billing/bills_handlers.h"
#include "http/billing/invoice_handlers.h"
#include "http/billing/package_handlers.h"
#include "http/billing/print_handlers.h"
#include "http/billing/rate_card_handlers.h"
#include "http/billing/refund_handlers.h"
#include "http/billing/register_handlers.h"
#include "http/billing/tax_handlers.h"
#include "http/billing/upi_handlers.h"

namespace corv::http {

void RegisterBillingRoutes(const Groups& g, const DepsPtr& d) {
  // Bills, packages and the rate card.
  g.signed_in.Get("/packages", PackagesHandler(d));
  g.signed_in.Get("/rate-card", RateCardHandler(d));
  g.front_desk.Post("/billing/invoices", CreateInvoiceHandler(d));
  g.front_desk.Post("/billing/invoices/{id}/lines", AddLinesHandler(d));
  // The names in braces must match what the handler asks for: RemoveLineHandler reads "id" and
  // "lineId", and a renamed placeholder would no longer be found.
  g.front_desk.Post("/billing/invoices/{id}/lines/{lineId}/delete", RemoveLineHandler(d));
  g.owner.Post("/packages", SavePackageHandler(d));
  g.owner.Post("/packages/{id}/retire", RetirePackageHandler(d));
  g.owner.Post("/rate-card", SaveRateItemHandler(d));
  g.owner.Post("/rate-card/{id}/retire", RetireRateItemHandler(d));
  g.owner.Get("/rate-card/{id}/history", RateItemHistoryHandler(d));

  // Settlement, bill lists, company accounts and UPI.
  g.front_desk.Post("/billing/invoices/{id}/pay", PayInvoiceHandler(d));
  g.front_desk.Get("/billing/bills", BillsHandler(d));
  g.front_desk.Get("/billing/invoices/{id}", InvoiceDetailHandler(d));
  // The pharmacy gets a route of its own because BillsHandler takes the till from the query, while
  // this one fixes it.
  g.pharmacy.Get("/pharmacy/sales", PharmacySalesHandler(d));
  // The same handler serves both groups under two paths, so a change to PayersHandler shows at the
  // desk and on the owner's page.
  g.front_desk.Get("/payers", PayersHandler(d));
  g.owner.Get("/accounts", PayersHandler(d));
  g.owner.Post("/accounts", SavePayerHandler(d));
  g.owner.Get("/accounts/{id}", PayerHandler(d));
  g.owner.Get("/accounts/{id}/{month}", AccountStatementHandler(d));
  g.owner.Post("/accounts/{id}/{month}/receipt", AccountReceiptHandler(d));
  g.owner.Post("/accounts/{id}/{month}/sent", AccountSentHandler(d));
  g.owner.Get("/settings/upi", UPISettingsHandler(d));
  g.owner.Post("/settings/upi", SaveUPISettingsHandler(d));
  g.front_desk.Get("/billing/invoices/{id}/upi", InvoiceUPIHandler(d));
  g.front_desk.Get("/billing/invoices/{id}/upi.svg", InvoiceUPIQRHandler(d));

  // Refunds, printed documents and the day registers.
  g.refund.Get("/billing/invoices/{id}/refund", RefundPlanHandler(d));
  // The group checks the role alone. Which till a member may refund at depends on the bill, so the
  // handler checks that itself once it has the plan.
  g.refund.Post("/billing/invoices/{id}/refund", RefundHandler(d));
  g.signed_in.Get("/print/invoice/{id}.pdf", InvoicePDFHandler(d));
  g.signed_in.Get("/print/token/{id}.pdf", TokenPDFHandler(d));
  g.signed_in.Get("/print/token/{id}/preview", TokenPreviewHandler(d));
  g.refund.Get("/print/credit-note/{id}.pdf", CreditNotePDFHandler(d));
  g.front_desk.Get("/print/register/op/{date}.pdf", OPRegisterHandler(d));
  g.front_desk.Get("/print/register/bills/{date}.pdf", BillRegisterHandler(d));

  // The tax desk.
  g.owner.Get("/tax", TaxSummaryHandler(d));
  g.owner.Post("/tax/registration", SaveTaxRegistrationHandler(d));
  // The kinds share one route; an unknown kind is turned down by the export and not by the router.
  g.owner.Get("/tax/export/{kind}", TaxExportHandler(d));
}

}  // namespace corv::http
