/*
 * Defines the shared sentinels, each with its kind and message, and the one wrapper that adds
 * detail to them.
 */
#include "service/common/errors.h"

#include <string>

namespace corv::service {

const Error ErrNotFound = Error::Sentinel(ErrorKind::kNotFound, "not found");
const Error ErrAlreadySettled = Error::Sentinel(ErrorKind::kConflict, "that bill has already been settled");
const Error ErrDiscountAboveLimit = Error::Sentinel(ErrorKind::kInvalid, "that discount is above your limit");
const Error ErrCustomChargeNeedsPrice =
    Error::Sentinel(ErrorKind::kInvalid, "a custom charge needs a description and a price");
const Error ErrNothingToPay = Error::Sentinel(ErrorKind::kInvalid, "there is nothing to pay on this bill");
const Error ErrDiscountNeedsReason = Error::Sentinel(ErrorKind::kInvalid, "a discount needs a reason");

// Wrapping the sentinel keeps the result recognisable with Is(): ErrNotFound with "package 5"
// reads "not found: package 5".
Error Detail(const Error& sentinel, std::string_view what) {
  return Error::Wrapped(sentinel.message() + ": " + std::string(what), sentinel);
}

}  // namespace corv::service
