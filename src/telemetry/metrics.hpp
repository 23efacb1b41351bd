// The process-wide metrics recorder and its Prometheus text exposition (format 0.0.4). Counters and
// gauges are keyed by name and label set; names and label names are checked against the exposition
// grammar when they are first used, and label values are escaped when written.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace drovik::telemetry {

using MetricLabels = std::vector<std::pair<std::string, std::string>>;

class MetricsRegistry {
 public:
  // The process's registry (created on first use, never torn down).
  static MetricsRegistry& global();

  // False (nothing recorded) for a name or label name outside the exposition grammar, or for a name
  // already used by a metric of the other type.
  bool counter_add(std::string_view name, std::string_view help, double delta, const MetricLabels& labels = {});
  bool gauge_set(std::string_view name, std::string_view help, double value, const MetricLabels& labels = {});

  // Every metric in name order, each with "# HELP" and "# TYPE" lines, samples in label order.
  std::string render() const;

 private:
  struct Family {
    std::string help;
    bool counter = true;
    std::map<MetricLabels, double> samples;
  };
  bool record(std::string_view name, std::string_view help, bool counter, double v, bool add, const MetricLabels& labels);
  mutable std::mutex mu_;
  std::map<std::string, Family, std::less<>> families_;
};

bool valid_metric_name(std::string_view name);
bool valid_label_name(std::string_view name);

}  // namespace drovik::telemetry
