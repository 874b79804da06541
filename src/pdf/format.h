// Small text functions shared by the layouts. Pure; thread-safe.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/timeutil.h"
#include "domain/values.h"
#include "pdf/document.h"
#include "pdf/records/doc.h"
#include "pdf/records/receipt.h"

namespace corv::pdf {

// The minus sign (U+2212) printed before a discount.
inline constexpr char kMinus[] = "\xE2\x88\x92";

// "₹" and the amount with Indian grouping, without ".00" for whole rupees:
// ₹1,500, ₹1,500.50, ₹-50, ₹0.05.
std::string Money(domain::Paise p);

// The patient line of the A4 bill: "34 years · Male · P-0001", each part
// only when present.
std::string DescribePatient(const Receipt& r);

// The texts that are not blank (they stay untrimmed), joined by sep.
std::string JoinNonEmpty(std::string_view sep, std::initializer_list<std::string_view> texts);

// The display name of a payment mode: UPI, On account, Cash, Card...
std::string ModeName(std::string_view mode);

// text cut to at most n code points, ending in "…" when it was cut.
std::string Trim(std::string_view text, int64_t n);

// text made fit for a file name: spaces and slashes become "-"; empty gives
// "receipt".
std::string Safe(std::string_view text);

// A GST rate in basis points as a percentage in its shortest decimal form:
// 1200 -> "12", 250 -> "2.5", 5 -> "0.05".
std::string RatePercent(int64_t bp);

// t by a layout such as "02 Jan 2006, 3:04 PM", at the given offset east of
// UTC in seconds, or in the local zone when unset.
std::string FormatIn(Time t, std::optional<int> utc_offset, std::string_view layout);

// The one form of a time on paper, the full date with the 24-hour clock
// that the pages show: "7 Dec 2026, 08:33".
inline constexpr char kPaperTime[] = "2 Jan 2006, 15:04";
// t in that form, at utc_offset as FormatIn takes it.
std::string PaperTime(Time t, std::optional<int> utc_offset = std::nullopt);

// Closes and renders the document: the Doc, or "rendering the document: "
// and the writer's error (kept as the cause).
Result<Doc> Output(Document& doc, std::string filename);

}  // namespace corv::pdf
