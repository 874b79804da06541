/*
 * Writes an owner row into staff, with the role, the 100% discount cap and the approval right
 * fixed in the SQL, so callers supply only identity, credentials and two flags.
 */
#include "store/owner.h"

namespace corv::store {

namespace {

constexpr const char* kInsertOwner =
    "INSERT INTO staff (name, role, pin_hash, email, password_hash, discount_cap_percent, "
    "can_approve_discount, must_change_pin, practises) "
    "VALUES (?, 'owner', ?, ?, ?, 100, 1, ?, ?)";

}  // namespace

Result<int64_t> CreateOwner(Runner& on, const OwnerAccount& o) {
  Result<int64_t> id = on.InsertID(
      kInsertOwner, {o.name, o.pin_hash, o.email, o.password_hash, o.must_change_pin, o.practises});
  if (!id.ok()) return Error::Wrap(id.error(), "creating the owner account");
  return id;
}

}  // namespace corv::store
