/*
 * Stores samples in two levels of sorted maps, metric name then label set, and writes them out as
 * text. Counter and gauge updates share one path that checks its input before touching the maps,
 * so a rejected call changes nothing. One mutex covers updates and rendering, so the text shows a
 * single moment.
 */
#include "telemetry/metrics.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace drovik::telemetry {

namespace {

bool name_char(char c, bool first, bool colon) {
  const bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || (colon && c == ':');
  return alpha || (!first && c >= '0' && c <= '9');
}

bool valid_name(std::string_view name, bool colon) {
  if (name.empty()) return false;
  for (std::size_t i = 0; i < name.size(); ++i)
    if (!name_char(name[i], i == 0, colon)) return false;
  return true;
}

std::string escape(std::string_view s, bool quote) {
  std::string out;
  for (char c : s) {
    if (c == '\\') out += "\\\\";
    else if (c == '\n') out += "\\n";
    else if (quote && c == '"') out += "\\\"";
    else out += c;
  }
  return out;
}

std::string number(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  if (v == std::floor(v) && std::fabs(v) < 1e15) return std::to_string(static_cast<long long>(v));
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.17g", v);
  return buf;
}

}  // namespace

bool valid_metric_name(std::string_view name) { return valid_name(name, true); }
// Prometheus reserves label names starting with two underscores.
bool valid_label_name(std::string_view name) { return valid_name(name, false) && name.substr(0, 2) != "__"; }

MetricsRegistry& MetricsRegistry::global() {
  // Never deleted, so code running during static destruction can still record.
  static MetricsRegistry* r = new MetricsRegistry;
  return *r;
}

bool MetricsRegistry::record(std::string_view name, std::string_view help, bool counter, double v, bool add,
                             const MetricLabels& labels) {
  if (!valid_metric_name(name)) return false;
  for (const auto& [k, _] : labels)
    if (!valid_label_name(k)) return false;
  // NaN needs its own test because `NaN < 0` is false. A delta of zero passes and creates the
  // sample at 0.
  if (counter && (v < 0 || std::isnan(v))) return false;  // counters only go up
  std::lock_guard lk(mu_);
  auto it = families_.find(name);
  if (it == families_.end()) {
    // The first call's help text stays; later calls don't change it.
    it = families_.emplace(std::string(name), Family{std::string(help), counter, {}}).first;
  } else if (it->second.counter != counter) {
    return false;
  }
  MetricLabels key = labels;
  // Sorting makes label order irrelevant: {b=2, a=1} and {a=1, b=2} reach the same sample.
  std::sort(key.begin(), key.end());
  // A new label set starts at 0.0, so the first addition stores the delta itself.
  double& slot = it->second.samples[key];
  slot = add ? slot + v : v;
  return true;
}

bool MetricsRegistry::counter_add(std::string_view name, std::string_view help, double delta, const MetricLabels& labels) {
  return record(name, help, true, delta, true, labels);
}

bool MetricsRegistry::gauge_set(std::string_view name, std::string_view help, double value, const MetricLabels& labels) {
  return record(name, help, false, value, false, labels);
}

std::string MetricsRegistry::render() const {
  std::lock_guard lk(mu_);
  std::string out;
  for (const auto& [name, fam] : families_) {
    out += "# HELP " + name + " " + escape(fam.help, false) + "\n";
    out += "# TYPE " + name + (fam.counter ? " counter\n" : " gauge\n");
    for (const auto& [labels, v] : fam.samples) {
      out += name;
      if (!labels.empty()) {
        out += '{';
        for (std::size_t i = 0; i < labels.size(); ++i) {
          if (i) out += ',';
          out += labels[i].first + "=\"" + escape(labels[i].second, true) + "\"";
        }
        out += '}';
      }
      out += ' ' + number(v) + "\n";
    }
  }
  return out;
}

}  // namespace drovik::telemetry
