// Values every area shares: staff roles, charge categories, routing, visit
// kinds, tills, bill states, and money in paise.
//
// The word types are plain strings holding one of their listed words, as
// the API and the database carry them. Pure values; thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace corv::domain {

// owner, doctor, nurse, receptionist, pharmacist, lab
using Role = std::string;
namespace role {
inline constexpr std::string_view kOwner = "owner";
inline constexpr std::string_view kDoctor = "doctor";
inline constexpr std::string_view kNurse = "nurse";
inline constexpr std::string_view kReceptionist = "receptionist";
inline constexpr std::string_view kPharmacist = "pharmacist";
inline constexpr std::string_view kLab = "lab";
}  // namespace role
// True exactly for the six role words, byte for byte.
bool RoleValid(std::string_view r);

// registration, consultation, lab, procedure, emergency, consumable, outside
// (rate-card items), medicine (pharmacy lines), package (package lines).
using Category = std::string;
// True exactly for consumable and medicine: the categories that carry GST.
bool CategoryTaxable(std::string_view c);

// none, doctor, lab, nurse, stock, prints_only
using Routing = std::string;
// op, casualty
using VisitKind = std::string;
// reception, pharmacy
using Till = std::string;
// pending_payment, paid, due, cancelled
using InvoiceStatus = std::string;

// Money: a signed count of paise (a hundredth of a rupee).
class Paise {
 public:
  constexpr Paise() = default;
  constexpr explicit Paise(int64_t v) : v_(v) {}
  constexpr int64_t value() const { return v_; }

  // Indian digit grouping and two decimals, no sign of currency:
  // 123456 -> "1,234.56", 10000000 -> "1,00,000.00", -5 -> "-0.05".
  std::string String() const;
  // "₹" followed by String().
  std::string Display() const;

  constexpr auto operator<=>(const Paise&) const = default;

 private:
  int64_t v_ = 0;
};

// The most any one amount of money may be where it comes in (a price, a
// line, a bill's total, cash tendered, a discount, a receipt, a payout, a
// stock cost or MRP): one crore rupees (1,00,00,000 rupees of 100 paise),
// the figure the refusals below name. No clinic bill comes near it, and
// sums over many rows of such amounts stay far inside 64 bits.
inline constexpr int64_t kMaxPaise = 1'000'000'000;
static_assert(kMaxPaise == int64_t{100} * 1'00'00'000, "the refusals name one crore rupees");
// The most of one thing on one line: of a bill, a purchase, a dispense, a
// refund or a stock count.
inline constexpr int64_t kMaxQty = 100'000;
// "that amount is too large — no amount here can be above ₹1 crore"
extern const Error ErrAmountOutOfBounds;
// "that amount is too far below zero — no amount here can be more than ₹1
// crore below it"
extern const Error ErrAmountBelowBounds;
// "that quantity is too large — no line can hold more than 1,00,000"
extern const Error ErrQtyOutOfBounds;
// ErrAmountOutOfBounds when paise is above kMaxPaise, ErrAmountBelowBounds
// when it is below -kMaxPaise. The sign is left to the caller's own rules:
// a caller that refuses amounts below zero says so before asking this.
Error CheckPaise(int64_t paise);
// ErrQtyOutOfBounds when qty lies beyond kMaxQty either side of zero.
Error CheckQty(int64_t qty);

// Refused when the result does not fit in 64 bits.
extern const Error ErrAmountTooLarge;
Result<int64_t> CheckedAdd(int64_t a, int64_t b);
Result<int64_t> CheckedMul(int64_t a, int64_t b);
// a + b held to the 64-bit range: for totals of rows already stored, which
// a report must still show when one of them is absurd.
int64_t SaturatingAdd(int64_t a, int64_t b);

}  // namespace corv::domain
