#include "http/lab/routes.h"

#include "http/clinical/work_handlers.h"
#include "http/lab/analyser_handlers.h"
#include "http/lab/home_handlers.h"
#include "http/lab/lab_order_handlers.h"
#include "http/lab/report_handlers.h"
#include "http/lab/samples_handlers.h"

namespace corv::http {

void RegisterLabRoutes(const Groups& g, const DepsPtr& d) {
  // The sample bench: lab staff and the owner.
  g.sample.Get("/lab/samples", SamplesHandler(d));
  g.sample.Get("/lab/samples/find", FindSampleHandler(d));
  g.sample.Get("/lab/samples/labels.pdf", SampleLabelsHandler(d));
  g.sample.Post("/lab/samples/collect", CollectSamplesHandler(d));
  g.sample.Post("/lab/samples/{id}/receive", ReceiveSampleHandler(d));
  g.sample.Post("/lab/samples/{id}/reject", RejectSampleHandler(d));

  // Home collections: booked at the desk or the lab, drawn by the lab.
  g.home_collection.Get("/home-collections", HomeDayHandler(d));
  g.home_collection.Post("/home-collections", BookHomeHandler(d));
  g.home_collection.Post("/home-collections/{id}/cancel", CancelHomeHandler(d));
  g.sample.Post("/home-collections/{id}/collect", CollectHomeHandler(d));

  // The lab bench's work queue, one order's result screen, and what it
  // finished.
  g.lab_work.Get("/lab/queue", QueueHandler(d, "lab"));
  g.lab_work.Get("/lab/orders/{id}", LabOrderHandler(d));
  g.lab_work.Get("/lab/completed", CompletedHandler(d, "lab"));

  // Analysers and their runs: lab staff and the owner; setting an
  // analyser up: the owner.
  RouteOptions import;
  import.body_limit = kImportBodyLimit;
  g.analyser_run.Get("/lab/verify", VerifyListHandler(d));
  g.analyser_run.Post("/lab/runs/{id}/values/{vid}", EditRunValueHandler(d));
  g.analyser_run.Post("/lab/runs/{id}/verify", VerifyRunHandler(d));
  g.analyser_run.Post("/lab/runs/{id}/rerun", RerunHandler(d));
  g.analyser_run.Post("/lab/runs/{id}/match", MatchRunHandler(d));
  g.analyser_run.Get("/lab/analysers", AnalysersHandler(d));
  g.analyser_run.Post("/lab/analysers/{id}/import", ImportResultsHandler(d), import);
  g.owner.Post("/analysers", SaveAnalyserHandler(d));

  // Report files: filed by the lab, read by anyone signed in.
  RouteOptions upload;
  upload.body_limit = kReportBodyLimit;
  g.lab_work.Post("/orders/{id}/report", AttachReportHandler(d), upload);
  g.signed_in.Get("/orders/{id}/reports", OrderReportsHandler(d));
  g.signed_in.Get("/orders/{id}/report", ServeReportHandler(d));
  g.signed_in.Get("/orders/{id}/report/{number}", ServeReportHandler(d));
}

}  // namespace corv::http
