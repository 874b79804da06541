// The clinic's owner account: the first staff member, made at first run
// (the placeholder owner), by setup, or when a hosted clinic is registered.
//
// An owner has role owner, a discount cap of 100% and the right to approve
// discounts; the account signs in with a PIN (clinic edition) or an email
// address and password (hosted edition), whichever hash is given.
#pragma once

#include <cstdint>
#include <string>

#include "base/error.h"
#include "store/db.h"

namespace corv::store {

// The name of the owner made before anyone has set the clinic up.
inline constexpr const char* kPlaceholderOwner = "Clinic Owner";

struct OwnerAccount {
  std::string name;
  std::string pin_hash;       // "" when the owner signs in by password
  std::string email;          // as it is to be stored (normalised by the caller)
  std::string password_hash;  // "" when the owner signs in by PIN
  bool must_change_pin = false;
  bool practises = false;  // sees patients as a doctor too
};

// Inserts the owner and gives the new staff id. Failures:
// "creating the owner account: <cause>".
Result<int64_t> CreateOwner(Runner& on, const OwnerAccount& owner);

}  // namespace corv::store
