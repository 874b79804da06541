/*
 * Holds the limits and arithmetic that keep money and quantities in range, the word checks for
 * roles and taxable categories, and the printing of paise as rupees. CheckPaise and CheckQty apply
 * the business limits, while CheckedAdd, CheckedMul and SaturatingAdd guard only the 64-bit range,
 * so a sum that fits may still be above one crore.
 */
#include "domain/values.h"

#include <limits>

namespace corv::domain {

const Error ErrAmountTooLarge = Error::Sentinel(ErrorKind::kInvalid, "that amount is too large");
const Error ErrAmountOutOfBounds =
    Error::Sentinel(ErrorKind::kInvalid,
                    "that amount is too large \xE2\x80\x94 no amount here can be above \xE2\x82\xB9"
                    "1 crore");
const Error ErrAmountBelowBounds = Error::Sentinel(
    ErrorKind::kInvalid,
    "that amount is too far below zero \xE2\x80\x94 no amount here can be more than \xE2\x82\xB9"
    "1 crore below it");
const Error ErrQtyOutOfBounds = Error::Sentinel(
    ErrorKind::kInvalid, "that quantity is too large \xE2\x80\x94 no line can hold more than 1,00,000");

// The limits themselves pass: exactly kMaxPaise or -kMaxPaise is no error.
Error CheckPaise(int64_t paise) {
  if (paise > kMaxPaise) return ErrAmountOutOfBounds;
  if (paise < -kMaxPaise) return ErrAmountBelowBounds;
  return Error();
}

Error CheckQty(int64_t qty) { return qty > kMaxQty || qty < -kMaxQty ? ErrQtyOutOfBounds : Error(); }

bool RoleValid(std::string_view r) {
  return r == role::kOwner || r == role::kDoctor || r == role::kNurse || r == role::kReceptionist ||
         r == role::kPharmacist || r == role::kLab;
}

bool CategoryTaxable(std::string_view c) { return c == "consumable" || c == "medicine"; }

std::string Paise::String() const {
  // Work on the magnitude as unsigned, so the most negative amount prints.
  bool neg = v_ < 0;
  uint64_t mag = neg ? (~static_cast<uint64_t>(v_) + 1) : static_cast<uint64_t>(v_);
  uint64_t rupees = mag / 100;
  unsigned paise = static_cast<unsigned>(mag % 100);
  std::string digits = std::to_string(rupees);
  std::string grouped;
  if (digits.size() <= 3) {
    grouped = digits;
  } else {
    std::string head = digits.substr(0, digits.size() - 3);
    std::string tail = digits.substr(digits.size() - 3);
    std::string out;
    // The last three digits form one group and the head splits into pairs from the right, so an
    // odd head starts with a single digit. 100000 has head "100", giving "1", then ",00", then
    // ",000"; 1234567 has head "1234", giving "12,34,567".
    size_t first = head.size() % 2;
    if (first == 0) first = 2;
    out = head.substr(0, first);
    for (size_t i = first; i < head.size(); i += 2) {
      out += ',';
      out += head.substr(i, 2);
    }
    grouped = out + "," + tail;
  }
  std::string s = neg ? "-" : "";
  s += grouped;
  s += '.';
  // Both digits are written even when the first is zero, so 5 paise print as ".05".
  s += static_cast<char>('0' + paise / 10);
  s += static_cast<char>('0' + paise % 10);
  return s;
}

std::string Paise::Display() const { return "\xE2\x82\xB9" + String(); }

Result<int64_t> CheckedAdd(int64_t a, int64_t b) {
  int64_t r;
  if (__builtin_add_overflow(a, b, &r)) return ErrAmountTooLarge;
  return r;
}

int64_t SaturatingAdd(int64_t a, int64_t b) {
  int64_t r;
  if (!__builtin_add_overflow(a, b, &r)) return r;
  // A sum overflows only when both numbers have the same sign, so the sign of b alone tells which
  // end was passed.
  return b > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
}

Result<int64_t> CheckedMul(int64_t a, int64_t b) {
  int64_t r;
  if (__builtin_mul_overflow(a, b, &r)) return ErrAmountTooLarge;
  return r;
}

}  // namespace corv::domain
