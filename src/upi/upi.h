// UPI payment links and their QR codes.
//
// A link is the standard "upi://pay" address that a phone's UPI app opens
// to pay the clinic: its UPI ID, the payee name, the amount in rupees, the
// currency and a note (the bill number). Nothing here talks to a payment
// network; whether the money arrived is confirmed by a person.
//
// The QR code is drawn at error-correction level M in the smallest version
// that holds the text, either as its module matrix (for the printed slip)
// or as an SVG image with a quiet zone of four modules (for the screen).
//
// Pure functions; thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace corv::upi {

// True when the text, trimmed of surrounding white space, is a UPI ID:
// 2 to 256 letters, digits, dots, underscores or hyphens, an "@", a letter,
// then 1 to 64 letters, digits, dots or hyphens.
bool ValidID(std::string_view id);

// "upi://pay?pa=<id>&pn=<payee>&am=<rupees>&cu=INR&tn=<note>": the trimmed
// ID as it is, the trimmed payee and the note escaped as query components
// (letters, digits, "-", "_", ".", "~" kept, a space as "+", every other
// byte as "%XX"), the amount as rupees with two decimals (5 paise: 0.05).
std::string Link(std::string_view id, std::string_view payee, int64_t paise, std::string_view note);

// Query-component escaping as Link uses it.
std::string QueryEscape(std::string_view s);

// A square matrix of modules, row by row from the top, each row from the
// left; true is a dark module. No quiet zone.
using ModuleMatrix = std::vector<std::vector<bool>>;

// The text too long for any QR version.
extern const Error ErrTooLong;

// The QR code of the text at level M.
Result<ModuleMatrix> Modules(std::string_view text);

// The QR code as an SVG image that scales to its box: a white square of
// side n + 8 and one black path with a unit square per dark module, offset
// by the four-module quiet zone.
Result<std::string> SVG(std::string_view text);

}  // namespace corv::upi
