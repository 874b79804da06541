// The errors of the billing services that callers recognise with Is().
//
// Each is a sentinel made with its kind (not found, conflict, invalid);
// services return them as they are or wrapped with context, and the
// request edge answers them by that kind.
#pragma once

#include <string_view>

#include "base/error.h"

namespace corv::service {

// A record that does not exist (or is retired where that counts as gone).
extern const Error ErrNotFound;
// "that bill has already been settled"
extern const Error ErrAlreadySettled;
// "that discount is above your limit"
extern const Error ErrDiscountAboveLimit;
// "a custom charge needs a description and a price"
extern const Error ErrCustomChargeNeedsPrice;
// "there is nothing to pay on this bill"
extern const Error ErrNothingToPay;
// "a discount needs a reason"
extern const Error ErrDiscountNeedsReason;

// "<sentinel text>: <what>" keeping the sentinel recognisable, the form of
// "%w: package 5".
Error Detail(const Error& sentinel, std::string_view what);
inline Error NotFound(std::string_view what) { return Detail(ErrNotFound, what); }

}  // namespace corv::service
