// The radiology route tests' fixture: the router with the radiology room's
// services over a test database (SQLite file or PostgreSQL, hosted
// edition) and an images folder of its own; the owner, a lab technician, a
// receptionist, a nurse, a doctor listed for scans (Dev), a doctor who
// reports but is not listed (Ravi) and a doctor who does neither (Nina),
// signed in; and studies made the real way: billed and paid at the desk.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "http/route_fixture.h"
#include "realtime/hub.h"
#include "service/fixture.h"
#include "testkit/testkit.h"

namespace corv::radiologytest {

std::string N(int64_t v);
// A member's true/false; false when absent.
bool BoolAt(const json::Value& v, std::string_view key);

// Who a study is for.
struct Patient {
  std::string sex = "female";
  std::optional<int64_t> age = 30;
};

class RadiologyRoutes : public routetest::RouteTest<::testing::TestWithParam<servicetest::Engine>> {
 protected:
  void SetUp() override;
  void TearDown() override;

  // A study of that modality ("xray" or "usg") for a new patient, ordered
  // by Dev; paid unless told otherwise, so it waits on the worklist.
  int64_t NewStudy(const std::string& modality, Patient who = {}, bool paid = true,
                   const std::string& reported_by = "radiologist");
  // The study's patient.
  int64_t PatientOf(int64_t study);

  testhttp::Reply TakeIn(const std::string& cookie, int64_t study, const std::string& pregnant,
                         bool doctor_agreed = false);
  testhttp::Reply Report(const std::string& cookie, int64_t study, const std::string& findings,
                         const std::string& impression, bool sign);
  // A Form F for the study that passes every check, with these fields
  // changed (a JSON object's members, e.g. "\"lmp\":\"2026-01-01\"").
  testhttp::Reply FileFormF(int64_t study, const std::string& overrides = "");
  testhttp::Reply Attach(int64_t study, const std::string& name, const std::string& bytes,
                         const std::string& field = "file");
  // A study already in the room (taken in by Dev, answer "no").
  int64_t InRoom(const std::string& modality, const std::string& reported_by = "radiologist");

  // "topic/kind payload" of each event a lab client of the clinic has
  // received since the last call.
  std::vector<std::string> Events();

  // The radiology service's "now": the real time at the start of the test
  // unless a test moves it.
  FixedClock clock{Time{}};
  std::unique_ptr<servicetest::TestDB> t;
  std::shared_ptr<realtime::Hub> hub;
  std::shared_ptr<realtime::Client> lab_client;
  std::function<void()> unregister;
  testkit::TempDir dir;
  std::string images_dir;
  int64_t owner_id = 0, lab_id = 0, receptionist_id = 0, nurse_id = 0, dev_id = 0, ravi_id = 0, nina_id = 0;
  std::string owner, lab, receptionist, nurse, dev, ravi, nina;
  int64_t xray_item = 0, usg_item = 0, xray_ordering_item = 0;
};

}  // namespace corv::radiologytest
