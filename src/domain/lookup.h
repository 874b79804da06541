// Fixed lookup tables and small patterns shared by the services: referral
// labels, placeholders in wordings, branding upload types, medico-legal
// casualty kinds, certificate wordings and blanks, turnaround targets,
// refund reasons, sample tubes, revenue sources, and the mobile-number and
// slot patterns.
//
// The tables are constant data compiled into the program, so they exist
// before any service runs and nothing can fail while filling them. Every
// function is pure and thread-safe.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corv::domain {

// The label of a patient's "came through" kind: "" -> "Not asked",
// "walk_in" -> "Walked in / own choice", ... An unknown kind gives "".
std::string_view ReferralLabel(std::string_view kind);

// One {name} placeholder found in a wording: name is one or more ASCII
// letters, digits or underscores between braces; pos and len cover the braces.
struct Placeholder {
  size_t pos;
  size_t len;
  std::string name;
};
// Every placeholder in text, left to right, not overlapping. Braces around
// anything else are plain text.
std::vector<Placeholder> FindPlaceholders(std::string_view text);
// text with each placeholder replaced by lookup(name); a lookup that gives
// nullopt leaves that placeholder as it stands.
std::string FillPlaceholders(std::string_view text,
                             const std::function<std::optional<std::string>(const std::string& name)>& lookup);

// The content type of a branding upload by its extension (".png", ".woff2"...,
// matched in lower case), or "" when the type is not accepted.
std::string_view UploadContentType(std::string_view extension);

// accident, poisoning, assault, burns.
bool MedicoLegalKind(std::string_view kind);

// The certificate kinds and their default wordings; "" for another kind.
std::string_view CertificateDefaultWording(std::string_view kind);
// patient, age, date, diagnosis, from, until, days, resume, activity, referrer.
bool CertificateBlank(std::string_view name);
// The words that say what a certificate lacks when a blank has no value.
std::string CertificatePrompt(std::string_view blank);

// Turnaround targets of the services report, in minutes.
inline constexpr int kTurnaroundLabRoutine = 240;
inline constexpr int kTurnaroundLabHome = 480;
inline constexpr int kTurnaroundXRay = 60;
inline constexpr int kTurnaroundUltrasound = 60;

// Refund reason keys in their order, and their texts ("" for another key).
const std::vector<std::string_view>& RefundReasons();
std::string_view RefundReasonText(std::string_view key);

// The label of a sample tube key ("edta" -> "EDTA · lavender", "" -> "Sample");
// "" for an unknown key.
std::string_view TubeLabel(std::string_view key);

// Revenue sources in their fixed order, and their labels.
const std::vector<std::string_view>& RevenueSources();
std::string_view RevenueSourceLabel(std::string_view key);

// n of a medicine's pack unit, in words: ("cap", 1) -> "1 capsule", ("tab",
// 10) -> "10 tablets", ("ml", 60) -> "60 ml"; a blank unit counts "units".
std::string PackUnitCount(std::string_view unit, int64_t n);

// Ten ASCII digits, the first 6 to 9.
bool IndianMobile(std::string_view s);
// "HH:MM" with hour 00-23 and minute 00-59.
bool SlotTime(std::string_view s);

}  // namespace corv::domain
