/*
 * Hashes the sign-up password and gives the registry that hash, not the password, together with
 * the form's names and email.
 */
#include "auth/signup.h"

#include "auth/service.h"

namespace corv::auth {

const Error ErrOwnerPasswordHash = Error::Sentinel(ErrorKind::kUnknown, "hashing a new owner's password");

Result<store::postgres::Registered> RegisterClinic(const Ctx& ctx, store::DB& db, const SignUpForm& form) {
  auto hash = HashPassword(form.password);
  if (!hash.ok()) {
    // Returned unwrapped, so a refused length stays distinct from a failure of the hashing itself.
    if (hash.error().Is(ErrPasswordLength)) return hash.error();
    return Error::Wrapped(ErrOwnerPasswordHash.message() + ": " + hash.error().message(),
                          ErrOwnerPasswordHash);
  }
  return store::postgres::Register(ctx, db, form.clinic_name, form.owner_name, form.email, *hash);
}

}  // namespace corv::auth
