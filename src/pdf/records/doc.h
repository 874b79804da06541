#pragma once

#include <string>

namespace corv::pdf {

// A finished document: the name offered to the browser and the PDF's bytes.
struct Doc {
  std::string filename;
  std::string body;
};

}  // namespace corv::pdf
