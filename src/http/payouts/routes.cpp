/*
 * Binds the payout paths to their handlers, the group of each route deciding who may call it.
 */
#include "http/payouts/routes.h"

#include "http/payouts/payout_handlers.h"

namespace corv::http {

void RegisterPayoutRoutes(const Groups& g, const DepsPtr& d) {
  g.owner.Get("/staff/{id}/payout", PayoutTermsHandler(d));
  g.owner.Post("/staff/{id}/payout", SavePayoutTermsHandler(d));
  g.owner.Get("/payouts", PayoutMonthHandler(d));
  g.owner.Post("/payouts/{id}/pay", PayStatementHandler(d));
  g.owner.Get("/payouts/{id}/bills", StatementBillsHandler(d));
  g.owner.Get("/print/payout/{id}.pdf", PrintStatementHandler(d));
  // Doctors read their own statement, so this route cannot sit in the owner group.
  g.doctors_desk.Get("/payouts/mine", MyStatementHandler(d));
}

}  // namespace corv::http
