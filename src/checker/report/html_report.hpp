#pragma once
// The run as one web page to hand over: the verdict first, then the findings, what the device
// needs of the network, every check with its place on the run's time line, the certificates, the
// clock and the public address, and when, where and by what the run was made.
//
// The page is self-contained: its style and its one small script are inside it, it loads nothing
// (no font, image or script from anywhere; its Content-Security-Policy allows only the inline
// style and that one script, by hash), so it reads the same from a file, offline, as served, and
// prints on paper. Everything is readable without the script, which only adds the viewer's local
// time beside each UTC time and a button that copies the allow-list. Every text that came from
// the network (names, certificate fields, error texts, the regions answer) is written as text.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "checker/report/finding.hpp"
#include "checker/report/report_model.hpp"

namespace checker {

// A link to another page of the same site (the exporter's metrics and JSON document).
struct PageLink {
  std::string href;
  std::string text;
};

// What the page says beside the run: who wrote it, and, served by the exporter, when it
// changes.
struct PageContext {
  std::string version;                                      // the program's version
  std::vector<std::pair<std::string, std::string>> labels;  // NAME=VALUE pairs naming the site, in order
  // The page loads itself again after this long (the exporter's run interval); never when absent.
  std::optional<std::chrono::seconds> refresh;
  // When the next run starts (the exporter); absent for a single run.
  std::optional<std::chrono::system_clock::time_point> nextRun;
  std::vector<PageLink> links;  // shown under the verdict
};

// What the findings say the device will do on this network.
enum class DeviceVerdict {
  Works,        // no finding is blocking or a warning
  WorksWorse,   // a warning, nothing blocking
  WillNotWork,  // a blocking finding
};

DeviceVerdict VerdictOf(const std::vector<Finding>& findings);

// The page of `run` with its `findings`: a complete HTML document in UTF-8.
std::string RenderHtmlReport(const RunRecord& run, const std::vector<Finding>& findings, const PageContext& context);

// A page in the same style that has no run to show yet, only `message` (e.g. "The first run is
// under way.") and the context.
std::string RenderHtmlWaitingPage(std::string_view message, const PageContext& context);

// Text from the network made safe for the page, in text and in attribute values alike: escaped
// as for a terminal first (control characters and bytes that are not UTF-8 written out visibly,
// see shared::EscapeForTerminal), then &, <, >, " and ' as character references.
std::string HtmlText(std::string_view text);

// `text` with &, <, >, " and ' as character references: for text and attribute values.
std::string HtmlEscape(std::string_view text);

}  // namespace checker
