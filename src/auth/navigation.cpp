/*
 * Picks a fixed menu by comparing the staff member's role with the known roles in turn. The
 * doctor's and the owner's menus come from helpers, since a practising owner's menu is joined from
 * both; the other roles' menus are written out where they are returned. Entries keep the order
 * they have in the code, and each call builds its own vector.
 */
#include "auth/navigation.h"

#include <set>

#include "base/json.h"

namespace corv::auth {

namespace {

std::vector<NavItem> Doctor(bool reports_radiology, bool signs_lab_reports) {
  std::vector<NavItem> out = {
      {"My queue", "/queue", "queue"},
      {"Casualty", "/casualty", "vitals"},
      {"Patients", "/patients", "patients"},
      {"Lab results", "/results", "lab"},
      {"Prescriptions", "/prescriptions", "prescription"},
  };
  // The five entries above are unconditional and the flags append behind them, radiology first: a
  // doctor with neither flag gets five entries, one with both gets seven.
  if (reports_radiology) out.push_back({"Radiology", "/radiology", "radiology"});
  if (signs_lab_reports) out.push_back({"Sign reports", "/lab/sign", "done"});
  return out;
}

std::vector<NavItem> Owner() {
  return {
      {"At a glance", "/dashboard", "dashboard"},
      {"Desk", "/desk", "desk"},
      {"Appointments", "/appointments", "calendar"},
      {"Bills", "/billing/all", "billing"},
      {"Revenue", "/revenue", "revenue"},
      {"Payouts", "/payouts", "payouts"},
      {"Accounts", "/accounts", "accounts"},
      {"Tax", "/tax", "tax"},
      {"Rate card", "/rate-card", "ratecard"},
      {"Stock", "/pharmacy/stock", "stock"},
      {"Purchases", "/pharmacy/purchases", "purchases"},
      {"Medicines", "/pharmacy/medicines", "pharmacy"},
      {"Movements", "/pharmacy/movements", "movements"},
      {"Staff", "/staff", "staff"},
      {"Settings", "/settings", "settings"},
  };
}

}  // namespace

void NavItem::WriteJSON(json::Writer& w) const {
  w.BeginObject().Field("label", label).Field("href", href).Field("icon", icon).EndObject();
}

std::optional<std::vector<NavItem>> NavigationFor(const domain::Staff& staff) {
  const std::string& role = staff.role;
  if (role == domain::role::kOwner) {
    // An owner who does not practise gets the owner's list alone; the radiology and lab-sign flags
    // are not looked at.
    if (!staff.practises) return Owner();
    std::vector<NavItem> out;
    std::set<std::string> seen;
    // The elements of a braced list are const, so auto copies each vector, and that copy is what
    // lets its items be moved out below. The doctor's list comes first, so its label and icon win
    // if both lists ever hold the same path.
    for (auto list : {Doctor(staff.reports_radiology, staff.signs_lab_reports), Owner()}) {
      for (auto& item : list) {
        // insert copies the path before the item is moved away, and second is true only for a new
        // path. The two lists share no path as they stand, so an owner with both flags gets 7 + 15
        // = 22 entries.
        if (seen.insert(item.href).second) out.push_back(std::move(item));
      }
    }
    return out;
  }
  if (role == domain::role::kDoctor) return Doctor(staff.reports_radiology, staff.signs_lab_reports);
  if (role == domain::role::kNurse) {
    return std::vector<NavItem>{
        {"Procedures", "/procedures", "procedures"},
        {"Casualty", "/casualty", "vitals"},
        {"Vitals", "/vitals", "vitals"},
        {"Completed", "/procedures/done", "done"},
    };
  }
  if (role == domain::role::kReceptionist) {
    return std::vector<NavItem>{
        {"Desk", "/desk", "desk"},
        {"Appointments", "/appointments", "calendar"},
        {"Patients", "/patients", "patients"},
        {"Billing", "/billing", "billing"},
        {"Home collection", "/home-collection", "home"},
        {"Reports", "/reports", "reports"},
    };
  }
  if (role == domain::role::kPharmacist) {
    return std::vector<NavItem>{
        {"Dispense", "/pharmacy", "pharmacy"},
        {"Stock", "/pharmacy/stock", "stock"},
        {"Purchases", "/pharmacy/purchases", "purchases"},
        {"Completed", "/pharmacy/done", "done"},
    };
  }
  if (role == domain::role::kLab) {
    return std::vector<NavItem>{
        {"Queue", "/lab", "lab"},
        {"Home collection", "/home-collection", "home"},
        {"Analyser", "/lab/analysers", "analyser"},
        {"Completed", "/lab/done", "done"},
        {"Reports", "/lab/reports", "reports"},
        {"Radiology", "/radiology", "radiology"},
    };
  }
  return std::nullopt;
}

}  // namespace corv::auth
