// What the benchmarks report about the machine beside their figures: the
// process's peak resident memory and the machine's load (it may be shared).
// Latency figures are in latency.h, the served clinic in clinic_server.h.
#pragma once

namespace corv::bench {

// The peak resident memory of this process in MB (VmHWM).
double PeakRSSMB();

// The 1-minute load average, as uptime prints it.
double LoadAverage();

}  // namespace corv::bench
