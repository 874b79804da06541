// The services' performance report: turnaround against targets, rejected
// samples, critical calls, health packages, payment modes, company-account
// ageing, new patients' sources and how many of an earlier cohort came back.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace corv::json {
class Writer;
}

namespace corv::service {

// One service's measured work, in minutes.
struct Turnaround {
  std::string service;
  int64_t done = 0;
  int64_t median_minutes = 0;
  int64_t ninety_minutes = 0;
  int64_t target_minutes = 0;

  void WriteJSON(json::Writer& w) const;
};

// One health package's sales in the period.
struct PackageStat {
  std::string name;
  int64_t sold = 0;
  int64_t finished = 0;
  int64_t took_minutes = 0;  // median, payment to the last result
  std::string unfinished;    // omitted when empty

  void WriteJSON(json::Writer& w) const;
};

// A company's unpaid account money by age: up to 30 days, 31 to 60, 61 to
// 90, over 90.
struct Aging {
  std::string payer;
  std::array<int64_t, 4> bands_paise{};
  int64_t total_paise = 0;

  void WriteJSON(json::Writer& w) const;
};

struct ServicesReport {
  std::string period;                  // the period's label
  std::vector<Turnaround> turnaround;  // sent as null when empty
  int64_t rejected_percent = 0;
  int64_t samples = 0;
  int64_t critical_calls = 0;
  int64_t critical_within = -1;  // longest minutes from result to call; -1 when none measured
  std::vector<PackageStat> packages;
  std::map<std::string, int64_t> modes;  // percent of the money by payment mode
  std::vector<Aging> owed;
  int64_t new_patients = 0;
  std::map<std::string, int64_t> sources;  // new patients by how they came
  int64_t came_back = 0;                   // percent of the cohort back within 90 days
  std::string cohort;                      // the cohort period's label

  void WriteJSON(json::Writer& w) const;
};

}  // namespace corv::service
