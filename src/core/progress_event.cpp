/*
 * Turns a progress report into two texts: a debug line that spells optional fields as Some(...) or
 * None, and a JSON object that leaves absent ones out. Both take the kind's name from
 * progress_kind_name and write the run id as text.
 */
#include "core/progress_event.hpp"

#include <cmath>

#include <nlohmann/json.hpp>

namespace drovik::core {

std::string_view progress_kind_name(ProgressKind k) {
  switch (k) {
    case ProgressKind::Pipeline: return "Pipeline";
    case ProgressKind::Workflow: return "Workflow";
    case ProgressKind::SubWorkflow: return "SubWorkflow";
    case ProgressKind::Stage: return "Stage";
  }
  // Reached only by a value outside the four enumerators, such as one made by a cast.
  return "Pipeline";
}

std::string ProgressEvent::debug() const {
  std::string out = "ProgressEvent { kind: ";
  out += progress_kind_name(kind);
  out += ", current: " + std::to_string(current);
  out += ", total: " + (total ? "Some(" + std::to_string(*total) + ")" : std::string("None"));
  out += ", percent: ";
  if (percent) {
    // Printed as a JSON number, so 50.0f reads Some(50.0).
    out += "Some(" + Json(static_cast<double>(*percent)).dump() + ")";
  } else {
    out += "None";
  }
  out += ", label: " + debug_quote(label);
  out += ", run_id: " + run_id.to_string() + " }";
  return out;
}

Json ProgressEvent::to_json() const {
  Json j = Json::object();
  j["kind"] = std::string(progress_kind_name(kind));
  j["current"] = current;
  if (total) j["total"] = *total;
  if (percent) {
    // Widened to 64 bits: 33.3f is written as 33.29999923706055.
    const double p = static_cast<double>(*percent);
    j["percent"] = std::isfinite(p) ? Json(p) : Json(nullptr);
  }
  j["label"] = label;
  j["run_id"] = run_id.to_string();
  return j;
}

}  // namespace drovik::core
