// The signed-in menu: which screens of the web client each role is offered.
//
// The menu only decides what the web client shows; every route still
// checks the role itself. Pure functions, safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "domain/records/staff.h"

namespace corv::json {
class Writer;
}

namespace corv::auth {

struct NavItem {
  std::string label;
  std::string href;  // the web client's path
  std::string icon;  // an icon name of the web client
  void WriteJSON(json::Writer& w) const;
};

// The menu for this person. A practising owner gets the doctor's menu (with
// the owner's own radiology and lab-sign flags) followed by the owner's,
// each path once. nullopt for a role outside the six (JSON null).
std::optional<std::vector<NavItem>> NavigationFor(const domain::Staff& staff);

}  // namespace corv::auth
