// The exposition format's lines, names and escapes.
#include "checker/report/prometheus_writer.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

namespace checker {

namespace {

bool NameStart(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool NameChar(char c) { return NameStart(c) || (c >= '0' && c <= '9'); }

// The length of the well-formed UTF-8 character at the start of `s`, 0 when
// it does not start with one (a stray continuation byte, an overlong form, a
// surrogate, a code point above U+10FFFF, a cut sequence).
size_t Utf8Length(std::string_view s) {
  const auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char c = b(0);
  if (c < 0x80) return 1;
  size_t n = 0;
  unsigned char lo = 0x80, hi = 0xBF;  // the range of the second byte
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    if (c == 0xE0) lo = 0xA0;  // overlong below U+0800
    if (c == 0xED) hi = 0x9F;  // surrogates
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    if (c == 0xF0) lo = 0x90;  // overlong below U+10000
    if (c == 0xF4) hi = 0x8F;  // above U+10FFFF
  } else {
    return 0;
  }
  if (s.size() < n || b(1) < lo || b(1) > hi) return 0;
  for (size_t i = 2; i < n; ++i)
    if (b(i) < 0x80 || b(i) > 0xBF) return 0;
  return n;
}

// `s` with its line ends and backslashes escaped, and its double quotes too when `quotes`.
std::string Escape(std::string_view s, bool quotes) {
  std::string out;
  out.reserve(s.size());
  while (!s.empty()) {
    const size_t n = Utf8Length(s);
    if (n == 0) {
      out += "\xEF\xBF\xBD";  // U+FFFD
      s.remove_prefix(1);
      continue;
    }
    if (n == 1 && s[0] == '\\') {
      out += "\\\\";
    } else if (n == 1 && s[0] == '\n') {
      out += "\\n";
    } else if (n == 1 && s[0] == '"' && quotes) {
      out += "\\\"";
    } else {
      out.append(s.substr(0, n));
    }
    s.remove_prefix(n);
  }
  return out;
}

}  // namespace

bool ValidMetricName(std::string_view name) {
  if (name.empty() || !(NameStart(name[0]) || name[0] == ':')) return false;
  return std::all_of(name.begin(), name.end(), [](char c) { return NameChar(c) || c == ':'; });
}

bool ValidLabelName(std::string_view name) {
  if (name.empty() || !NameStart(name[0]) || name.starts_with("__")) return false;
  return std::all_of(name.begin(), name.end(), NameChar);
}

std::string EscapeLabelValue(std::string_view value) { return Escape(value, true); }

std::string EscapeHelp(std::string_view help) { return Escape(help, false); }

std::string FormatSampleValue(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "+Inf" : "-Inf";
  return fmt::format("{}", value);
}

bool MetricsWriter::Family(std::string_view name, MetricType type, std::string_view help) {
  family_.clear();
  header_.clear();
  samples_.clear();
  if (!ValidMetricName(name) || families_.contains(std::string(name))) return false;
  if (type == MetricType::Counter && !name.ends_with("_total")) return false;
  family_ = std::string(name);
  families_.insert(family_);
  header_ = fmt::format("# HELP {} {}\n# TYPE {} {}\n", name, EscapeHelp(help), name,
                        type == MetricType::Counter ? "counter" : "gauge");
  return true;
}

bool MetricsWriter::Sample(const MetricLabels& own, double value) {
  if (family_.empty()) return false;
  MetricLabels labels = common_;
  labels.insert(labels.end(), own.begin(), own.end());
  std::vector<std::string_view> names;
  std::vector<std::pair<std::string_view, std::string>> written;
  for (const auto& [name, v] : labels) {
    if (!ValidLabelName(name)) return false;
    names.push_back(name);
    // An empty value is the same as no label at all: the line leaves it out.
    if (!v.empty()) written.emplace_back(name, EscapeLabelValue(v));
  }
  std::sort(names.begin(), names.end());
  if (std::adjacent_find(names.begin(), names.end()) != names.end()) return false;

  std::string line = family_;
  if (!written.empty()) {
    line += '{';
    for (size_t i = 0; i < written.size(); ++i)
      line += fmt::format("{}{}=\"{}\"", i == 0 ? "" : ",", written[i].first, written[i].second);
    line += '}';
  }
  // The identity of the sample: its labels in name order.
  std::sort(written.begin(), written.end());
  std::string identity;
  for (const auto& [name, v] : written) identity += fmt::format("{}=\"{}\",", name, v);
  if (!samples_.insert(std::move(identity)).second) return false;
  text_ += header_;
  header_.clear();
  text_ += line + " " + FormatSampleValue(value) + "\n";
  return true;
}

}  // namespace checker
