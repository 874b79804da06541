// The short age-and-sex texts of lists and documents.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace corv::service {

// "34 male": the age in years and the sex word joined by a blank, trimmed
// ("female" without an age, "34" without a sex).
std::string AgeAndSexWord(std::optional<int64_t> age, std::string_view sex);
// "34 M": the age in years and the sex word's first letter in capitals,
// trimmed ("F" without an age, "" when neither is known).
std::string AgeSex(std::optional<int64_t> age, std::string_view sex);
// "34 M" as a record's own view shows it: the age, a blank and the sex
// word's first letter in capitals, untrimmed ("34 " without a sex), and ""
// when no age is recorded.
std::string AgeWithSexLetter(std::optional<int64_t> age, std::string_view sex);

}  // namespace corv::service
