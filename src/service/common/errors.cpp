#include "service/common/errors.h"

#include <string>

namespace corv::service {

const Error ErrNotFound = Error::Sentinel("not found");
const Error ErrAlreadySettled = Error::Sentinel("that bill has already been settled");
const Error ErrDiscountAboveLimit = Error::Sentinel("that discount is above your limit");
const Error ErrCustomChargeNeedsPrice = Error::Sentinel("a custom charge needs a description and a price");
const Error ErrNothingToPay = Error::Sentinel("there is nothing to pay on this bill");
const Error ErrDiscountNeedsReason = Error::Sentinel("a discount needs a reason");

Error Detail(const Error& sentinel, std::string_view what) {
  return Error::Wrapped(sentinel.message() + ": " + std::string(what), sentinel);
}

}  // namespace corv::service
