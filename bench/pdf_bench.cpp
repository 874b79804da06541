// Drawing documents: an 80 mm slip (with its token barcode and payment QR)
// and a three-page register sheet, each from record to PDF bytes.
#include <benchmark/benchmark.h>

#include "pdf/layouts.h"
#include "pdf/samples.h"

namespace {

void BM_TokenSlip(benchmark::State& state) {
  const corv::pdf::Receipt r = corv::pdftest::SampleSlip();
  size_t bytes = 0;
  for (auto _ : state) {
    auto doc = corv::pdf::TokenSlip(r);
    if (!doc.ok()) state.SkipWithError(doc.error().message().c_str());
    bytes = doc->body.size();
    benchmark::DoNotOptimize(doc);
  }
  state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_TokenSlip)->Unit(benchmark::kMillisecond);

void BM_RegisterThreePages(benchmark::State& state) {
  const corv::pdf::Register reg = corv::pdftest::SampleRegister(75);
  size_t bytes = 0;
  for (auto _ : state) {
    auto doc = corv::pdf::RegisterSheet(reg);
    if (!doc.ok()) state.SkipWithError(doc.error().message().c_str());
    bytes = doc->body.size();
    benchmark::DoNotOptimize(doc);
  }
  state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_RegisterThreePages)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
