// The record a sample-tube label is drawn from.
// Callers (the printing and sample services) fill these plain values and
// hand them to a layout (layouts.h); the layouts only read them. Texts are
// UTF-8 (invalid bytes are replaced when drawn).
#pragma once

#include <string>

namespace corv::pdf {

// One 50 x 25 mm sample-tube label.
struct SampleLabel {
  std::string name;
  std::string age_sex;
  std::string number;  // printed as a Code 128 barcode and as text
  std::string tube;
  std::string tests;
  std::string when;
};

}  // namespace corv::pdf
