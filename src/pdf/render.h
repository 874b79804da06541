// Turns recorded pages into PDF bytes with cairo. Internal to src/pdf.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"
#include "pdf/document.h"

namespace corv::pdf {

// Renders the pages; alias (when not empty) in the text ops marked
// page_count becomes the page count. An error is cairo's, in its words.
Result<std::string> RenderPages(const std::vector<Page>& pages, const Faces& faces, const std::string& alias);

// One laid-out page as an SVG image in millimetres, for showing on screen
// what RenderPages prints: each text where the PDF places it, in the same
// colours and stretched to the width the faces give it.
std::string PageSVG(const Page& page, const Faces& faces);

// text with every occurrence of alias replaced by value.
std::string ReplaceAll(std::string text, const std::string& alias, const std::string& value);

}  // namespace corv::pdf
