/*
 * Reduces a typed phone number to comparable digits and derives the messaging form from that.
 */
#include "service/common/phone.h"

namespace corv::service {

std::string NormalisePhone(std::string_view s) {
  std::string digits;
  digits.reserve(s.size());
  for (char c : s) {
    if (c >= '0' && c <= '9') digits.push_back(c);
  }
  if (digits.size() > 10) digits.erase(0, digits.size() - 10);
  return digits;
}

std::string IndianNumber(std::string_view s) {
  std::string digits = NormalisePhone(s);
  // The size test comes first, so an empty result is never indexed.
  if (digits.size() != 10 || digits[0] < '6') return "";
  return "91" + digits;
}

}  // namespace corv::service
