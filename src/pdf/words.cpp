#include "pdf/words.h"

#include <vector>

namespace corv::pdf {

namespace {

const char* const kUnits[20] = {"",        "one",     "two",       "three",    "four",
                                "five",    "six",     "seven",     "eight",    "nine",
                                "ten",     "eleven",  "twelve",    "thirteen", "fourteen",
                                "fifteen", "sixteen", "seventeen", "eighteen", "nineteen"};
const char* const kTens[10] = {"",      "",      "twenty",  "thirty", "forty",
                               "fifty", "sixty", "seventy", "eighty", "ninety"};

struct Group {
  uint64_t value;
  const char* word;
};
constexpr Group kGroups[] = {{10000000, "crore"}, {100000, "lakh"}, {1000, "thousand"}, {100, "hundred"}};

// 1 to 99.
std::string Small(uint64_t k) {
  if (k < 20) return kUnits[k];
  std::string s = kTens[k / 10];
  if (k % 10 != 0) s += std::string("-") + kUnits[k % 10];
  return s;
}

// A count in front of a group word: the crore count may reach past 99 and
// is then spelled out in full.
std::string Count(uint64_t k) { return k < 100 ? Small(k) : Spell(k); }

std::string Rupees(uint64_t paise) {
  const uint64_t r = paise / 100, q = paise % 100;
  std::string s = "Rupees " + Spell(r);
  if (q > 0) s += " and " + Spell(q) + " paise";
  return s + " only";
}

}  // namespace

std::string Spell(uint64_t n) {
  if (n == 0) return "zero";
  std::vector<std::string> parts;
  for (const Group& g : kGroups) {
    if (n >= g.value) {
      const uint64_t k = n / g.value;
      n %= g.value;
      parts.push_back(Count(k) + " " + g.word);
    }
  }
  if (n > 0) {
    if (!parts.empty()) parts.push_back("and");
    parts.push_back(Small(n));
  }
  std::string out;
  for (const std::string& p : parts) {
    if (!out.empty()) out += ' ';
    out += p;
  }
  return out;
}

std::string InWords(int64_t paise) {
  // The magnitude in unsigned arithmetic, so the most negative amount has one.
  if (paise < 0) return "Minus " + Rupees(0 - static_cast<uint64_t>(paise));
  return Rupees(static_cast<uint64_t>(paise));
}

}  // namespace corv::pdf
