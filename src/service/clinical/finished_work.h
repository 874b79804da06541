// What the desks read of finished work: a bench's work done (the lab's, the
// nurse's), and a doctor's newest results back and tests still out. Each
// statement is written for an index that gives its rows in order, so a list
// costs the rows it shows and never the clinic's years of work
// (tests/service/clinical/finished_work_plan_test.cpp reads the plans):
//
//   a bench's work done  idx_orders_queue (kind, status, completed_at)
//   lab results          idx_orders_by_doctor (ordered_by, status, kind,
//                        COALESCE(result_entered_at, completed_at))
//   tests still out      the same index, by the doctor and the status
//   X-ray reports        idx_radiology_studies_by_doctor (ordered_by,
//                        COALESCE(reported_at, taken_at, created_at)), over
//                        the reported and done studies alone
//
// A lab result's time is when it was entered: for a result held for the
// pathologist's signature that is before its order completed, and the
// order keeps it in result_entered_at (the signature writes it); otherwise
// the entry completed the order, and result_entered_at stays NULL. Change a
// statement and its index together.
#pragma once

#include <string_view>

namespace corv::service {

// A bench's newest work done of one kind, newest first: order id, visit,
// token, patient name, age and sex, who did it, description, who ordered
// it, status, when, notes, the newest report file. Arguments: the kind, the
// limit.
inline constexpr std::string_view kWorkDoneSQL =
    "SELECT o.id, o.visit_id, v.token, p.name, p.age_years, p.sex, cb.name, o.description, s.name, o.status, "
    "COALESCE(o.completed_at, o.ordered_at), o.notes, "
    "(SELECT f.stored_path FROM lab_report_files f WHERE f.order_id = o.id ORDER BY f.id DESC LIMIT 1) "
    "FROM orders o JOIN visits v ON v.id = o.visit_id JOIN patients p ON p.id = v.patient_id "
    "LEFT JOIN staff s ON s.id = o.ordered_by LEFT JOIN staff cb ON cb.id = o.completed_by "
    "WHERE o.kind = ? AND o.status = 'completed' ORDER BY o.completed_at DESC, o.id DESC LIMIT ?";

// A doctor's newest completed lab results, newest first: order id, visit,
// patient id and name, test, report files, result time. Arguments: the
// doctor, the limit.
inline constexpr std::string_view kRecentLabResultsSQL =
    "SELECT o.id, o.visit_id, p.id, p.name, o.description, "
    "(SELECT COUNT(*) FROM lab_report_files f WHERE f.order_id = o.id), "
    "COALESCE(o.result_entered_at, o.completed_at) AS done_at "
    "FROM orders o JOIN visits vi ON vi.id = o.visit_id JOIN patients p ON p.id = vi.patient_id "
    "WHERE o.ordered_by = ? AND o.status = 'completed' AND o.kind = 'lab' "
    "ORDER BY done_at DESC, o.id DESC LIMIT ?";

// A doctor's newest reported or read-back studies, newest first: study id,
// visit, patient id and name, description, status, impression, files,
// time. Arguments: the doctor, the limit.
inline constexpr std::string_view kRecentStudiesSQL =
    "SELECT rs.id, rs.visit_id, p.id, p.name, rs.description, rs.status, rs.impression, "
    "(SELECT COUNT(*) FROM radiology_files f WHERE f.study_id = rs.id), "
    "COALESCE(rs.reported_at, rs.taken_at, rs.created_at) AS done_at "
    "FROM radiology_studies rs JOIN patients p ON p.id = rs.patient_id "
    "WHERE rs.ordered_by = ? AND rs.status IN ('reported', 'done') "
    "ORDER BY done_at DESC, rs.id DESC LIMIT ?";

// A doctor's ten newest orders still out (awaiting payment, queued or
// under way): order id, visit, token, patient name, description, status,
// ordered at. Argument: the doctor.
inline constexpr std::string_view kTestsOutSQL =
    "SELECT o.id, o.visit_id, v.token, p.name, o.description, o.status, o.ordered_at "
    "FROM orders o JOIN visits v ON v.id = o.visit_id JOIN patients p ON p.id = v.patient_id "
    "WHERE o.ordered_by = ? AND o.status IN ('pending_payment', 'in_queue', 'in_progress') "
    "ORDER BY o.id DESC LIMIT 10";

}  // namespace corv::service
