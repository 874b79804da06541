/*
 * Encodes text as bar and space widths and paints the bars. Code128 turns the text into symbol
 * values, adds the check value and the stop, and expands each value through kPatterns; DrawBarcode
 * scales that list to its box. An empty list is the sign that the text cannot be encoded.
 */
#include "pdf/code128.h"

namespace corv::pdf {

namespace {

// The element widths of symbol values 0 to 106 (106 is the stop, with
// seven elements).
const char* const kPatterns[107] = {
    "212222", "222122", "222221", "121223", "121322", "131222", "122213",  "122312", "132212", "221213",
    "221312", "231212", "112232", "122132", "122231", "113222", "123122",  "123221", "223211", "221132",
    "221231", "213212", "223112", "312131", "311222", "321122", "321221",  "312212", "322112", "322211",
    "212123", "212321", "232121", "111323", "131123", "131321", "112313",  "132113", "132311", "211313",
    "231113", "231311", "112133", "112331", "132131", "113123", "113321",  "133121", "313121", "211331",
    "231131", "213113", "213311", "213131", "311123", "311321", "331121",  "312113", "312311", "332111",
    "314111", "221411", "431111", "111224", "111422", "121124", "121421",  "141122", "141221", "112214",
    "112412", "122114", "122411", "142112", "142211", "241211", "221114",  "413111", "241112", "134111",
    "111242", "121142", "121241", "114212", "124112", "124211", "411212",  "421112", "421211", "212141",
    "214121", "412121", "111143", "111341", "131141", "114113", "114311",  "411113", "411311", "113141",
    "114131", "311141", "411131", "211412", "211214", "211232", "2331112",
};

constexpr int kStartB = 104;
constexpr int kStop = 106;

}  // namespace

std::vector<int> Code128(std::string_view text) {
  if (text.empty()) return {};
  std::vector<int> values{kStartB};
  long check = kStartB;
  long position = 1;
  for (unsigned char c : text) {
    if (c < 32 || c > 126) return {};
    values.push_back(c - 32);
    // Each value is weighted by its position, counted from 1. For "A" the value is 33, so check is
    // 104 + 1 * 33 = 137 and the check value 137 % 103 = 34.
    check += position++ * (c - 32);
  }
  values.push_back(static_cast<int>(check % 103));
  values.push_back(kStop);
  std::vector<int> widths;
  widths.reserve(values.size() * 6 + 1);
  for (int v : values) {
    for (const char* p = kPatterns[v]; *p != 0; ++p) widths.push_back(*p - '0');
  }
  return widths;
}

double DrawBarcode(Document& doc, std::string_view text, double x, double y, double w, double h) {
  const std::vector<int> widths = Code128(text);
  if (widths.empty()) return 0;
  int modules = 0;
  for (int e : widths) modules += e;
  // The 20 are the two quiet zones of ten modules. "A" has 46 modules, so a 33 mm box gives 33 /
  // 66 = 0.5 mm each.
  const double m = w / (modules + 20);
  doc.SetFillColor(kBlack);
  double at = x + 10 * m;
  for (size_t i = 0; i < widths.size(); ++i) {
    // Symbols before the stop have six elements each, so bars stay on the even indexes of the
    // whole list.
    if (i % 2 == 0) doc.Rect(at, y, widths[i] * m, h, "F");
    at += widths[i] * m;
  }
  return h;
}

}  // namespace corv::pdf
