/*
 * Builds the short age-and-sex texts from an optional age and a sex word; two of the three forms
 * go through Joined, which trims, and the third joins its own parts untrimmed.
 */
#include "service/common/age_sex.h"

#include "base/text.h"

namespace corv::service {

namespace {

// The trim removes the joining blank when a side is missing: no age and "male" gives " male", then
// "male".
std::string Joined(std::optional<int64_t> age, std::string_view sex) {
  return text::TrimSpace((age ? std::to_string(*age) : std::string()) + " " + std::string(sex));
}

}  // namespace

std::string AgeAndSexWord(std::optional<int64_t> age, std::string_view sex) { return Joined(age, sex); }

std::string AgeSex(std::optional<int64_t> age, std::string_view sex) {
  sex = text::TrimSpaceView(sex);
  return Joined(age, sex.empty() ? "" : text::ToUpper(sex.substr(0, 1)));
}

std::string AgeWithSexLetter(std::optional<int64_t> age, std::string_view sex) {
  if (!age) return "";
  return std::to_string(*age) + " " + (sex.empty() ? "" : text::ToUpper(sex.substr(0, 1)));
}

}  // namespace corv::service
