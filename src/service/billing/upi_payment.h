// The clinic's UPI settings and the UPI payment request of an unpaid bill
// (the link a phone pays through; see upi/upi.h). Operations are members of
// Billing (settings read and written through the shared handle, the bill
// read by id); these are their records and refusals.
#pragma once

#include <cstdint>
#include <string>

#include "base/error.h"
#include "domain/values.h"

namespace corv::json {
class Writer;
class Fields;
}  // namespace corv::json

namespace corv::service {

// "a UPI ID looks like "quorinpolyclinic@oktarnel""
extern const Error ErrBadUPIID;
// "the clinic has no UPI ID set — the owner adds it in Settings"
extern const Error ErrNoUPIID;
// "nothing is owed on that bill"
extern const Error ErrNothingOwed;

// Settings keys.
inline constexpr const char* kUPIIDKey = "upi.id";
inline constexpr const char* kUPIPayeeKey = "upi.payee";

struct UPISettings {
  std::string id;
  // The payee name UPI apps show.
  std::string payee;

  void WriteJSON(json::Writer& w) const;  // {"id", "payee"}
  void ReadJSON(json::Fields& f);
};

// A bill's payment request.
struct UPIPayment {
  std::string id;
  std::string payee;
  domain::Paise amount;  // the amount due
  std::string number;    // the bill number
  std::string link;

  void WriteJSON(json::Writer& w) const;  // {"id", "payee", "amountPaise", "number", "link"}
};

}  // namespace corv::service
