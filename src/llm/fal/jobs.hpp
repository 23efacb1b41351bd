// Records of the job interface of compute providers: a submitted job, its state and a finished job's result.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "llm/usage.hpp"
#include "runtime/json.hpp"

namespace drovik::llm {

struct JobHandle {
  std::string id;
  std::string provider;
  std::string model;
  std::chrono::system_clock::time_point submitted_at{};

  bool operator==(const JobHandle&) const = default;
  // id, provider, model, submitted_at (the "Z" form).
  drovik::Json to_json() const;
};

// RFC 3339 in UTC: seconds, then no fraction, 3, 6 or 9 digits (the shortest that is exact), then "+00:00"
// (`zulu` false) or "Z".
std::string rfc3339_utc(std::chrono::system_clock::time_point t, bool zulu);

struct JobStatus {
  enum class Kind : std::uint8_t { Queued, Running, Completed, Failed, Cancelled };
  Kind kind = Kind::Queued;
  std::string error;  // Failed only

  bool operator==(const JobStatus&) const = default;
  static JobStatus failed(std::string error) { return {Kind::Failed, std::move(error)}; }
};

// "queued", "running", "completed", "failed", "cancelled".
std::string_view job_status_word(JobStatus::Kind k);

struct ComputeResult {
  std::optional<JobHandle> job;
  drovik::Json output;
  RequestTiming timing;
  std::optional<double> cost;
  drovik::Json metadata;

  bool operator==(const ComputeResult&) const = default;
};

}  // namespace drovik::llm
