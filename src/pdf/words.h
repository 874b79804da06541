// Amounts in words, in the Indian numbering system (crore, lakh, thousand,
// hundred), as printed under an A4 bill's total. Pure; thread-safe.
#pragma once

#include <cstdint>
#include <string>

namespace corv::pdf {

// "Rupees one thousand five hundred and fifty paise only" for 150050 paise;
// "Minus " in front of a negative amount. Defined for every amount: a crore
// count of a hundred or more is itself spelled in crore, lakh, thousand and
// hundred ("one hundred crore").
std::string InWords(int64_t paise);

// n in words: "zero", "twelve lakh thirty-four thousand five hundred and
// sixty-seven".
std::string Spell(uint64_t n);

}  // namespace corv::pdf
