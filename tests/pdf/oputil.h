// Looking at laid-out pages in the tests.
#pragma once

#include <algorithm>
#include <cmath>
#include <string>
#include <string_view>
#include <vector>

#include "pdf/document.h"

namespace corv::pdftest {

inline bool Near(double a, double b, double eps = 1e-6) { return std::fabs(a - b) < eps; }

// The text ops of a page, in drawing order.
inline std::vector<const pdf::DrawOp*> TextOps(const pdf::Page& p) {
  std::vector<const pdf::DrawOp*> out;
  for (const auto& op : p.ops) {
    if (op.kind == pdf::DrawOp::kText) out.push_back(&op);
  }
  return out;
}

// The first text op whose text is t, or nullptr.
inline const pdf::DrawOp* FindText(const pdf::Page& p, std::string_view t) {
  for (const auto& op : p.ops) {
    if (op.kind == pdf::DrawOp::kText && op.text == t) return &op;
  }
  return nullptr;
}

inline bool HasText(const pdf::Document& d, std::string_view t) {
  for (const auto& p : d.Pages()) {
    if (FindText(p, t) != nullptr) return true;
  }
  return false;
}

// Filled black rectangles: barcode bars and QR modules.
inline std::vector<const pdf::DrawOp*> BlackRects(const pdf::Page& p) {
  std::vector<const pdf::DrawOp*> out;
  for (const auto& op : p.ops) {
    if (op.kind == pdf::DrawOp::kRect && op.fill && op.fill_color == pdf::kBlack) out.push_back(&op);
  }
  return out;
}

// Runs of blanks squeezed to one, so table rows read as "a b c".
inline std::string Squash(const std::string& s) {
  std::string out;
  for (char c : s) {
    if (c == ' ' && !out.empty() && out.back() == ' ') continue;
    out += c;
  }
  return out;
}

}  // namespace corv::pdftest
