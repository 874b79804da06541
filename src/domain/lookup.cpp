/*
 * Turns short string keys into display texts, content types and certificate wordings by scanning
 * constant tables, and checks or formats small strings. The label functions share one scan, and
 * the key lists are built from the same tables, so keys and texts stay in step. Wordings carry
 * {name} blanks, which one function finds and another replaces through a callback. Returned views
 * point at string literals and stay valid for the life of the program.
 */
#include "domain/lookup.h"

#include <cstdint>
#include <utility>

#include "base/text.h"

namespace corv::domain {

namespace {

using Pair = std::pair<std::string_view, std::string_view>;

// N is deduced from the array, so a table can grow freely. The match is exact and case-sensitive,
// and the first matching row wins.
template <size_t N>
std::string_view Lookup(const Pair (&table)[N], std::string_view key) {
  for (const auto& [k, v] : table) {
    if (k == key) return v;
  }
  // No table here holds an empty text, so an empty result means the key is unknown;
  // CertificatePrompt relies on this.
  return {};
}

constexpr Pair kReferral[] = {
    {"", "Not asked"},     {"walk_in", "Walked in / own choice"}, {"doctor", "A doctor"},
    {"patient", "A patient"}, {"camp", "Camp"},                    {"online", "Online"},
};

constexpr Pair kUploadTypes[] = {
    {".png", "image/png"},   {".jpg", "image/jpeg"}, {".jpeg", "image/jpeg"},
    {".svg", "image/svg+xml"}, {".webp", "image/webp"}, {".ttf", "font/ttf"},
    {".otf", "font/otf"},    {".woff", "font/woff"}, {".woff2", "font/woff2"},
};

constexpr Pair kCertificates[] = {
    {"medical_leave",
     "This is to certify that {patient}, aged {age}, was examined by me on {date} and is suffering from "
     "{diagnosis}. Rest is advised from {from} to {until} ({days}), and fitness to resume duty from {resume}."},
    {"fitness_resume",
     "This is to certify that {patient}, aged {age}, was examined by me on {date}, has recovered from "
     "{diagnosis}, and is fit to resume duty from {resume}."},
    {"fitness_activity",
     "This is to certify that {patient}, aged {age}, was examined by me on {date} and found medically fit to "
     "take part in {activity}."},
    {"referral_reply",
     "Dear {referrer}, thank you for referring {patient}, aged {age}, whom I saw on {date}. My findings: "
     "{diagnosis}."},
};

// The \x escapes are UTF-8 bytes. A hex escape swallows any hex digits that follow it, so the
// space between the last byte and a word such as "add" has to stay.
constexpr Pair kPrompts[] = {
    {"age", "the patient's age \xE2\x80\x94 add it on their record"},
    {"diagnosis", "a diagnosis"},
    {"activity", "the activity"},
    {"referrer", "a referring doctor \xE2\x80\x94 this patient did not come through one"},
};

constexpr Pair kRefundReasons[] = {
    {"doctor_away", "The doctor could not come"},
    {"not_done", "The test or procedure could not be done"},
    {"mistake", "Charged by mistake"},
    {"changed_mind", "The patient changed their mind"},
    {"medicine_returned", "Medicine returned"},
    {"other", "Other"},
};

constexpr Pair kTubes[] = {
    {"edta", "EDTA \xC2\xB7 lavender"}, {"plain", "Plain \xC2\xB7 red"},   {"fluoride", "Fluoride \xC2\xB7 grey"},
    {"citrate", "Citrate \xC2\xB7 blue"}, {"heparin", "Heparin \xC2\xB7 green"}, {"urine", "Urine container"},
    {"stool", "Stool container"},       {"swab", "Swab"},                    {"", "Sample"},
};

constexpr Pair kRevenue[] = {
    {"pharmacy", "Pharmacy"},
    {"consultation", "Consultations"},
    {"lab", "Lab tests"},
    {"emergency", "Emergency \xE2\x80\x94 casualty"},
    {"procedure", "Procedures \xE2\x80\x94 nurse"},
    {"radiology", "Radiology"},
    {"registration", "Registration"},
    {"other", "Other"},
};

// Plain ASCII ranges keep this independent of the locale and reject the bytes of accented letters
// in UTF-8.
bool WordChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

}  // namespace

std::string_view ReferralLabel(std::string_view kind) { return Lookup(kReferral, kind); }

std::vector<Placeholder> FindPlaceholders(std::string_view text) {
  std::vector<Placeholder> out;
  size_t i = 0;
  while (i < text.size()) {
    if (text[i] != '{') {
      ++i;
      continue;
    }
    size_t j = i + 1;
    while (j < text.size() && WordChar(text[j])) ++j;
    if (j > i + 1 && j < text.size() && text[j] == '}') {
      out.push_back({i, j + 1 - i, std::string(text.substr(i + 1, j - i - 1))});
      i = j + 1;
    } else {
      // Only the opening brace is skipped, so a placeholder right behind it is still found: in
      // "{{age}}" the scan fails at 0, then matches at 1 with len 5.
      ++i;
    }
  }
  return out;
}

// Builds a new string, so braces inside a replacement are not scanned again. For "aged {age}."
// with "42", pos and len are both 5: "aged " is copied, then "42", then the rest from 10, giving
// "aged 42.". lookup runs once per occurrence, repeated names included.
std::string FillPlaceholders(std::string_view text,
                             const std::function<std::optional<std::string>(const std::string& name)>& lookup) {
  std::string out;
  size_t at = 0;
  for (const Placeholder& p : FindPlaceholders(text)) {
    out.append(text.substr(at, p.pos - at));
    std::optional<std::string> v = lookup(p.name);
    // An empty string removes the placeholder; only nullopt keeps it.
    out.append(v ? *v : std::string(text.substr(p.pos, p.len)));
    at = p.pos + p.len;
  }
  out.append(text.substr(at));
  return out;
}

std::string_view UploadContentType(std::string_view ext) {
  std::string lower(ext);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  // ".PNG" is looked up as ".png", while "png" without the dot finds nothing. The result views the
  // table, not lower, so it outlives this call.
  return Lookup(kUploadTypes, lower);
}

bool MedicoLegalKind(std::string_view kind) {
  return kind == "accident" || kind == "poisoning" || kind == "assault" || kind == "burns";
}

std::string_view CertificateDefaultWording(std::string_view kind) { return Lookup(kCertificates, kind); }

bool CertificateBlank(std::string_view n) {
  for (std::string_view b : {"patient", "age", "date", "diagnosis", "from", "until", "days", "resume", "activity",
                             "referrer"}) {
    if (n == b) return true;
  }
  return false;
}

std::string CertificatePrompt(std::string_view blank) {
  std::string_view p = Lookup(kPrompts, blank);
  if (!p.empty()) return std::string(p);
  // Blanks that need no special words, such as from or days, and unknown names come back in
  // braces: "{from}".
  return "{" + std::string(blank) + "}";
}

// Built once, on the first call, in table order. Initialising the static is thread-safe, and later
// callers share the same vector.
const std::vector<std::string_view>& RefundReasons() {
  static const std::vector<std::string_view> keys = [] {
    std::vector<std::string_view> k;
    for (const auto& [key, text] : kRefundReasons) k.push_back(key);
    return k;
  }();
  return keys;
}

std::string_view RefundReasonText(std::string_view key) { return Lookup(kRefundReasons, key); }

std::string_view TubeLabel(std::string_view key) { return Lookup(kTubes, key); }

const std::vector<std::string_view>& RevenueSources() {
  static const std::vector<std::string_view> keys = [] {
    std::vector<std::string_view> k;
    for (const auto& [key, label] : kRevenue) k.push_back(key);
    return k;
  }();
  return keys;
}

std::string_view RevenueSourceLabel(std::string_view key) { return Lookup(kRevenue, key); }

std::string PackUnitCount(std::string_view unit, int64_t n) {
  struct Words {
    std::string_view key, one, many;
  };
  static constexpr Words kUnits[] = {
      {"tab", "tablet", "tablets"},     {"tabs", "tablet", "tablets"},      {"tablet", "tablet", "tablets"},
      {"cap", "capsule", "capsules"},   {"caps", "capsule", "capsules"},    {"capsule", "capsule", "capsules"},
      {"strip", "strip", "strips"},     {"bottle", "bottle", "bottles"},    {"tube", "tube", "tubes"},
      {"vial", "vial", "vials"},        {"amp", "ampoule", "ampoules"},     {"ampoule", "ampoule", "ampoules"},
      {"sachet", "sachet", "sachets"},  {"inhaler", "inhaler", "inhalers"}, {"pc", "piece", "pieces"},
      {"piece", "piece", "pieces"},     {"unit", "unit", "units"},
  };
  const std::string trimmed = text::TrimSpace(unit);
  const std::string key = text::ToLower(trimmed);
  // A unit missing from the table keeps its own spelling and gets no plural ending, so (" ML ",
  // 60) gives "60 ML".
  std::string_view word = trimmed;
  if (trimmed.empty()) word = n == 1 ? "unit" : "units";
  for (const Words& w : kUnits) {
    // Only 1 takes the singular; 0 and negative counts take the plural.
    if (w.key == key) word = n == 1 ? w.one : w.many;
  }
  return std::to_string(n) + " " + std::string(word);
}

bool IndianMobile(std::string_view s) {
  if (s.size() != 10 || s[0] < '6' || s[0] > '9') return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

bool SlotTime(std::string_view s) {
  if (s.size() != 5 || s[2] != ':') return false;
  for (size_t i : {0, 1, 3, 4}) {
    if (s[i] < '0' || s[i] > '9') return false;
  }
  // The loop has proved all four characters digits, so h and m lie in 0 to 99 and only the upper
  // bounds need testing: "24:00" fails on the hour.
  int h = (s[0] - '0') * 10 + (s[1] - '0');
  int m = (s[3] - '0') * 10 + (s[4] - '0');
  return h <= 23 && m <= 59;
}

}  // namespace corv::domain
