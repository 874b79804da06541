// Phone numbers as the clinic keeps them.
//
// Patients, company-account payers and Form F records store a phone as its
// ASCII digits only, the last ten when there are more, so that "+91 98450
// 12345", "098450-12345" and "9845012345" are one number. IndianNumber
// decides whether a phone can be messaged over WhatsApp at all.
//
// Pure functions; thread-safe.
#pragma once

#include <string>
#include <string_view>

namespace corv::service {

// The digits 0-9 of s in order (every other character dropped, digits of
// other scripts included); the last ten when more than ten remain. A short
// number stays short; a text without digits becomes empty.
std::string NormalisePhone(std::string_view s);

// "91" followed by the ten digits when the normalised phone has exactly ten
// digits starting with 6, 7, 8 or 9 (an Indian mobile); else empty.
std::string IndianNumber(std::string_view s);

}  // namespace corv::service
