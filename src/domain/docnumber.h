// Document numbers printed on bills, credit notes, lab results and radiology
// reports: the prefix, "-", then the local time as year, month, day, hour,
// minute and second (four digits and then two each) and the milliseconds in
// three digits, e.g. "IN-20260201090503007".
//
// DocumentNumber never hands out the same number twice in one process for
// one clinic (0 in the clinic edition) and prefix: when the time given is in
// the same millisecond as (or a moment before) the last number of that
// clinic and prefix, the number is taken from the millisecond after that
// one. Each clinic keeps its own sequence, so clinics do not share one
// ceiling. Across processes, or after the clock has gone back by more than a
// second, a number can repeat: bill and credit-note numbers are unique keys
// of their tables, so those callers check and draw again.
//
// Numbers drawn faster than one a millisecond would run ahead of the clock
// and, a second ahead, start to repeat. Callers that may draw that fast call
// AwaitDocumentNumber first, outside their write transaction: it holds each
// caller back until a millisecond of its own is free, so the sequence never
// runs ahead by more than the callers drawing at the same moment.
//
// Thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/timeutil.h"

namespace corv::domain {

namespace docprefix {
inline constexpr std::string_view kReceptionBill = "IN";
inline constexpr std::string_view kPharmacyBill = "PH";
inline constexpr std::string_view kCreditNote = "CN";
inline constexpr std::string_view kLabResult = "LB";
inline constexpr std::string_view kRadiologyReport = "RD";
}  // namespace docprefix

// The number for prefix at time t (the caller passes the clock's "now") in
// the clinic's sequence.
std::string DocumentNumber(std::string_view prefix, Time t, int64_t clinic = 0);

// Returns at once while the clinic's numbers of that prefix are asked for at
// most one a millisecond; past that, sleeps until the next millisecond no
// earlier caller has been given. Never fails.
void AwaitDocumentNumber(std::string_view prefix, int64_t clinic = 0);

// The printed form only: prefix, "-", t in the local zone as
// YYYYMMDDHHMMSS and its milliseconds as three digits. Nothing is recorded.
std::string FormatDocumentNumber(std::string_view prefix, Time t);

}  // namespace corv::domain
