// A hosted clinic signing itself up: the owner's password hashed, then the
// clinic, its seed and its owner created whole by the registry
// (store::postgres::Register).
//
// Stateless; safe from any thread.
#pragma once

#include <string>
#include <string_view>

#include "base/ctx.h"
#include "base/error.h"
#include "store/db.h"
#include "store/provision.h"

namespace corv::auth {

// A failure of the password hashing itself (not its length), wrapped
// "hashing a new owner's password: <cause>".
extern const Error ErrOwnerPasswordHash;

struct SignUpForm {
  std::string clinic_name;  // trimmed by the registry
  std::string owner_name;
  std::string email;  // normalised by the registry
  std::string password;
};

// The password is hashed before anything else is looked at:
// ErrPasswordLength, ErrOwnerPasswordHash; then the registry's errors
// (ErrClinicNameNeeded, ErrClinicNameUnusable, ErrEmailNeeded,
// ErrEmailTaken, or a failure that left nothing behind). ctx carries no
// binding.
Result<store::postgres::Registered> RegisterClinic(const Ctx& ctx, store::DB& db, const SignUpForm& form);

}  // namespace corv::auth
