// The records of a company's monthly statement: the month's bills on
// account, the receipts recorded against it, and the document the web client
// lays out on a letterhead and prints.
//
// A month is named by its key, YYYY-MM (see ThisMonth in accounts.h). Plain
// values; safe to copy between threads.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/timeutil.h"
#include "domain/values.h"
#include "service/billing/accounts.h"
#include "service/branding/branding.h"

namespace corv::json {
class Writer;
class Fields;
}  // namespace corv::json

namespace corv::service {

// "a payment needs an amount, how it came and the date it arrived"
extern const Error ErrPaymentIncomplete;

// The first day of the month a key names: exactly four digits of the year,
// a hyphen and two digits of a month 01..12; nothing otherwise.
std::optional<Date> ParseMonthKey(std::string_view key);

// The kinds of service on a bill, from the categories of its lines:
// consultation and registration read "Consultation", lab "Lab tests",
// procedure and emergency "Procedure", package "Health check", anything
// else "Other"; each once, in byte order, joined with " · ".
std::string ServicesOf(const std::vector<std::string>& categories);

// One bill on a statement.
struct StatementBill {
  int64_t invoice_id = 0;
  std::string number;
  std::string date;  // the paid day, "2 Jan"; "" when the time is unreadable
  std::string patient;
  std::string employee_id;  // the bill's payer_ref
  std::string slip;         // the bill's payer_slip
  std::string services;
  domain::Paise amount;

  void WriteJSON(json::Writer& w) const;
};

// Money received against a month: the body of a receipt and one receipt on
// a statement.
struct AccountReceipt {
  domain::Paise amount;
  domain::Paise tds;  // tax the company deducted at source
  std::string mode;   // neft, cheque, upi or cash
  std::string reference;
  std::string received_on;  // YYYY-MM-DD
  std::string by;           // who recorded it; output only, left out when ""

  void WriteJSON(json::Writer& w) const;
  // Reads everything but "by".
  void ReadJSON(json::Fields& f);
};

// One payer's month. The balance is the total less what was received and
// the TDS; negative when overpaid.
struct AccountStatement {
  Payer payer;
  std::string month;  // the key
  std::string label;  // "September 2026"
  // The month's bills; none in the list of statements, where "bills" is
  // written as null.
  std::optional<std::vector<StatementBill>> bills;
  int64_t count = 0;
  domain::Paise total;
  domain::Paise received;
  domain::Paise tds;
  domain::Paise balance;
  std::vector<AccountReceipt> receipts;
  std::string status;      // open (the current month), due or paid
  std::string sent_at;     // "2 Sep"; left out when never sent
  std::string due_by;      // the last day of the next month, "31 Oct 2026"
  std::string settled_at;  // "2 Sep 2026"; left out when not settled

  void WriteJSON(json::Writer& w) const;
};

// A statement with the letterhead and credit line it is printed with.
struct StatementDoc {
  AccountStatement statement;
  branding::Letterhead letterhead;
  std::string credit_line;

  void WriteJSON(json::Writer& w) const;
};

}  // namespace corv::service
