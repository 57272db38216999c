#pragma once
// The Prometheus text exposition format, version 0.0.4: families of samples,
// each family headed by its HELP and TYPE lines.
//
// The run's renderer and the exporter's own series both write through this,
// so that names are checked, label values escaped and no family or sample is
// written twice in one exposition (a scraper rejects the whole exposition for
// either). Samples carry no timestamps: the textfile collectors refuse them,
// and a scraper stamps each sample with the time of the scrape.
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace checker {

// The media type of the format, for an HTTP answer.
inline constexpr std::string_view kPrometheusContentType = "text/plain; version=0.0.4; charset=utf-8";

enum class MetricType { Gauge, Counter };

// One label of a sample: its name and its value (any bytes; see EscapeLabelValue).
using MetricLabel = std::pair<std::string_view, std::string>;
using MetricLabels = std::vector<MetricLabel>;

// A metric name as the format allows it: [a-zA-Z_:][a-zA-Z0-9_:]*.
bool ValidMetricName(std::string_view name);
// A label name: [a-zA-Z_][a-zA-Z0-9_]*, not starting with "__" (reserved).
bool ValidLabelName(std::string_view name);

// `value` as a quoted label value's inside: backslash, double quote and line
// end escaped (\\ \" \n), and bytes that are not well-formed UTF-8 replaced by
// U+FFFD (a scraper accepts UTF-8 only).
std::string EscapeLabelValue(std::string_view value);
// A HELP text: backslash and line end escaped, UTF-8 made well-formed.
std::string EscapeHelp(std::string_view help);
// A sample value: the shortest decimal form that reads back the same, or
// "NaN", "+Inf", "-Inf".
std::string FormatSampleValue(double value);

class MetricsWriter {
 public:
  // Starts a family: its "# HELP" and "# TYPE" lines, written with its first
  // sample (a family without samples leaves no trace but its name, which stays
  // taken). A counter's name ends in "_total". False, and nothing written, for
  // a name that is not valid, a counter without "_total", or a family this
  // writer already has; the samples that follow (until the next family) are
  // then dropped too.
  bool Family(std::string_view name, MetricType type, std::string_view help);

  // A sample of the current family. A label with an empty value is left out
  // (to a scraper it is the same as no label). False, and nothing written,
  // when there is no current family, a label name is not valid or given
  // twice, or the family already has a sample with the same labels (in any
  // order).
  bool Sample(const MetricLabels& labels, double value);
  bool Sample(double value) { return Sample({}, value); }

  // Labels that every sample from now on carries before its own (a site's --label, the run's
  // domain). A sample whose own labels repeat one of these names is refused as above.
  void SetCommonLabels(MetricLabels labels) { common_ = std::move(labels); }

  // The exposition so far: lines ending in "\n".
  const std::string& Text() const { return text_; }
  std::string Take() { return std::move(text_); }

 private:
  std::string text_;
  MetricLabels common_;
  std::string family_;  // "" when there is no current family (or it was refused)
  std::string header_;  // the current family's HELP and TYPE lines until its first sample
  std::set<std::string> families_;
  std::set<std::string> samples_;  // the current family's label sets, sorted by name, escaped
};

}  // namespace checker
