// Runs a wrk command line (with --latency) and reads its requests per second
// and its median and 99th percentile latency.
#pragma once

#include <cstdio>
#include <string>

struct WrkResult {
  double rps = 0;
  double p99_ms = 0;  // 99th percentile latency
  double p50_ms = 0;  // median latency
};

inline WrkResult RunWrk(const std::string& cmd) {
  FILE* p = popen((cmd + " 2>&1").c_str(), "r");
  if (p == nullptr) return {};
  char line[512];
  WrkResult out;
  while (fgets(line, sizeof line, p) != nullptr) {
    double v = 0;
    char unit[8] = {};
    int pct = 0;
    if (std::sscanf(line, " %d%% %lf%7s", &pct, &v, unit) == 3 && (pct == 99 || pct == 50)) {
      std::string u(unit);
      (pct == 99 ? out.p99_ms : out.p50_ms) = u == "us" ? v / 1000 : u == "s" ? v * 1000 : v;
    }
    if (std::sscanf(line, "Requests/sec: %lf", &out.rps) == 1) break;
  }
  pclose(p);
  return out;
}
