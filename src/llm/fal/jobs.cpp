/*
 * Turns job records into their outward form. A handle becomes a JSON object whose submission time
 * passes through the UTC formatter, and a status kind becomes a fixed lowercase word.
 */
#include "llm/fal/jobs.hpp"

#include <cstdio>
#include <ctime>

#include "runtime/json.hpp"

namespace drovik::llm {

std::string rfc3339_utc(std::chrono::system_clock::time_point t, bool zulu) {
  using namespace std::chrono;
  const auto ns_total = duration_cast<nanoseconds>(t.time_since_epoch()).count();
  std::int64_t secs = ns_total / 1'000'000'000;
  std::int64_t ns = ns_total % 1'000'000'000;
  // Division truncates toward zero, so times before 1970 leave a negative remainder. One
  // nanosecond before the epoch gives secs 0 and ns -1, which becomes secs -1 and ns 999999999,
  // printed as 1969-12-31T23:59:59.999999999.
  if (ns < 0) {
    ns += 1'000'000'000;
    --secs;
  }
  const std::time_t tt = static_cast<std::time_t>(secs);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                tm.tm_hour, tm.tm_min, tm.tm_sec);
  std::string out(buf);
  if (ns != 0) {
    char frac[16];
    if (ns % 1'000'000 == 0) std::snprintf(frac, sizeof frac, ".%03lld", static_cast<long long>(ns / 1'000'000));
    else if (ns % 1'000 == 0) std::snprintf(frac, sizeof frac, ".%06lld", static_cast<long long>(ns / 1'000));
    else std::snprintf(frac, sizeof frac, ".%09lld", static_cast<long long>(ns));
    out += frac;
  }
  out += zulu ? "Z" : "+00:00";
  return out;
}

drovik::Json JobHandle::to_json() const {
  return drovik::Json{{"id", id}, {"provider", provider}, {"model", model}, {"submitted_at", rfc3339_utc(submitted_at, true)}};
}

std::string_view job_status_word(JobStatus::Kind k) {
  switch (k) {
    case JobStatus::Kind::Queued: return "queued";
    case JobStatus::Kind::Running: return "running";
    case JobStatus::Kind::Completed: return "completed";
    case JobStatus::Kind::Failed: return "failed";
    case JobStatus::Kind::Cancelled: return "cancelled";
  }
  // Reached only by a value outside the enumerators; without a default case the compiler can warn
  // when a new kind is not handled.
  return "queued";
}

}  // namespace drovik::llm
