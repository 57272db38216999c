#pragma once
// The run: banner, command line, regions, public address, clock and every
// test, with the report written as each result arrives.
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "checker/check_result.hpp"
#include "checker/options.hpp"
#include "checker/regions.hpp"
#include "checker/style.hpp"

namespace checker {

inline constexpr std::string_view kVersion = "1.3.1";

// Every network access of a run, replaceable as a whole.
struct Checks {
  std::function<base::Result<std::vector<RegionEntry>>(const Options&)> getRegions;
  std::function<base::Result<std::string>(const Options&)> getPublicIp;
  // The clock offset in nanoseconds, positive when the server is ahead.
  std::function<base::Result<std::chrono::nanoseconds>()> queryClock;
  HostProbe checkTCP;
  HostProbe checkHTTPS;
  OpenVPNProbe checkOpenVPN;
};

// The build's fixed names that appear in the report or the catalogue.
struct Constants {
  std::string ntpServer;
  std::string webHostA;
  std::string webHostB;
};

class Runner {
 public:
  Runner(Output out, Environment env, Checks checks, Constants constants)
      : out_(std::move(out)), env_(std::move(env)), checks_(std::move(checks)), constants_(std::move(constants)) {}

  // Runs the program once; returns the exit status: 0, or -1 after a
  // command-line error.
  int Run(int argc, char** argv);

  // Runs every test of `region` and writes its block: the header, one line per
  // test (preceded by its error with Verbose, followed by its detail lines on
  // success), an empty line.
  void RegionBlock(const Region& region, const Options& options, const Palette& colours) const;

 private:
  void Write(std::string_view text) const { out_(text); }
  void PublicAddressBlock(const Options& options, const Palette& colours) const;
  void ClockBlock(const Options& options, const Palette& colours) const;
  CheckResult Dispatch(const ConnectivityTest& test, const Options& options) const;

  Output out_;
  Environment env_;
  Checks checks_;
  Constants constants_;
};

// The region's header: Subname, a blank, Name and ":", without blanks at either end.
std::string RegionHeader(const Region& region);

}  // namespace checker
