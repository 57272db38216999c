#pragma once
// The coloured report, written part by part in report order as the results become known.
//
// Banner, regions error, public address, clock and one block per region; each
// part is written as soon as it and every part before it are known. Run one
// check after another, it writes exactly when the checks finish; run side by
// side, it still writes the same bytes in the same order, growing from the top.
#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "checker/report/finding.hpp"
#include "checker/report/output.hpp"
#include "checker/report/report_model.hpp"
#include "checker/report/style.hpp"

namespace checker {

// The parts of the report, each ending in a line end (the formats of the
// coloured report; error texts only with `verbose`).
std::string Banner(std::string_view version);
std::string RegionsErrorPart(const std::optional<base::Error>& error);
std::string PublicIpPart(const PublicIpRecord& record, const Palette& colours, bool verbose);
std::string ClockHeaderPart(const Palette& colours);
std::string ClockPart(const ClockRecord& record, const Palette& colours, bool verbose);
std::string RegionHeaderPart(const Region& region, const Palette& colours);
std::string TestPart(const ConnectivityTest& test, const ProbeOutcome& outcome, const Palette& colours, bool verbose);

// The "diagnosis:" block: its header, then per finding "[KO]" (blocking),
// "[!!]" (warning, and always for unexplained), "[OK]" (all clear only) or
// "[INFO]" (another calm finding), its code and its summary, and its action on
// an "[INFO]" line; then an empty line. Network text is escaped.
std::string DiagnosisPart(const std::vector<Finding>& findings, const Palette& colours);

// True for the test types that have a probe ("tcp", "https", "openvpn").
bool SupportedTestType(std::string_view type);

class TextReport {
 public:
  TextReport(Output out, Palette colours, bool verbose)
      : out_(std::move(out)), colours_(std::move(colours)), verbose_(verbose) {}

  // Writes, in order, every part after those already written that is known in
  // `run` (the run so far: a slot filled, the region list final), and stops at
  // the first that is not. Not thread-safe: call it under the lock that guards
  // `run`.
  void Advance(const RunRecord& run);

  // True once the last part has been written.
  bool Done() const { return done_; }

 private:
  // The next part: 0 regions error, 1 public address, 2 clock header, 3 clock,
  // then for each region its header, its tests and the empty line after it.
  enum class Next { RegionsError, PublicIp, ClockHeader, Clock, RegionHeader, Test, RegionEnd };

  Output out_;
  Palette colours_;
  bool verbose_;
  Next next_ = Next::RegionsError;
  size_t region_ = 0;
  size_t test_ = 0;
  bool done_ = false;
};

}  // namespace checker
