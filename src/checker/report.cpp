#include "checker/report.hpp"

#include <fmt/format.h>

#include "checker/clock_check.hpp"

namespace checker {

namespace {

std::string Upper(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

}  // namespace

std::string RegionHeader(const Region& region) {
  std::string header = region.Subname + " " + region.Name + ":";
  size_t first = header.find_first_not_of(' ');
  if (first == std::string::npos) return "";
  size_t last = header.find_last_not_of(' ');
  return header.substr(first, last - first + 1);
}

int Runner::Run(int argc, char** argv) {
  Write(fmt::format("\nReachmark v{}\n\n", kVersion));
  auto parsed = ParseCommandLine(argc, argv, out_);
  if (!parsed.options) return parsed.exitStatus;
  const Options& options = *parsed.options;

  std::vector<Region> regions = FixedRegions(options.Domain, constants_.webHostA, constants_.webHostB);
  if (!options.BypassRegions) {
    auto fetched = checks_.getRegions(options);
    if (!fetched) {
      Write(fmt::format("cannot fetch regions, error: {}\n\n", fetched.error().Text()));
    } else {
      for (const auto& entry : *fetched) regions.push_back(RegionFromEntry(entry));
    }
  }

  const Palette colours(ColourEnabled(env_));
  PublicAddressBlock(options, colours);
  ClockBlock(options, colours);
  for (const auto& region : regions) RegionBlock(region, options, colours);
  return 0;
}

void Runner::PublicAddressBlock(const Options& options, const Palette& colours) const {
  auto address = checks_.getPublicIp(options);
  if (!address && options.Verbose) Write(address.error().Text() + "\n");
  Write(colours.cyan("public ip:") + "\n");
  if (address && !address->empty())
    Write(fmt::format("[{}] {}\n", colours.green("OK"), *address));
  else
    Write(fmt::format("[{}] error fetching\n", colours.red("KO")));
  Write("\n");
}

void Runner::ClockBlock(const Options& options, const Palette& colours) const {
  Write(colours.cyan("date:") + "\n");
  auto offset = checks_.queryClock();
  if (!offset) {
    if (options.Verbose) Write(offset.error().Text() + "\n");
    Write(fmt::format("[{}] error fetching\n", colours.red("KO")));
  } else {
    std::string verdict = ClockOutOfTolerance(*offset) ? colours.yellow("!!") : colours.green("OK");
    Write(fmt::format("[{}] diff: {}s\n", verdict, OffsetSeconds(*offset)));
    Write(fmt::format("[{}] Server: {}\n", colours.magenta("INFO"), constants_.ntpServer));
  }
  Write("\n");
}

CheckResult Runner::Dispatch(const ConnectivityTest& test, const Options& options) const {
  if (test.Type == "tcp") return checks_.checkTCP(test.Host, test.Port);
  if (test.Type == "https") return checks_.checkHTTPS(test.Host, test.Port);
  if (test.Type == "openvpn") return checks_.checkOpenVPN(test.Host, test.Port, test.Proto);
  if (options.Verbose) Write(fmt::format("unsupported protocol: {}\n", test.Proto));
  return CheckResult{};
}

void Runner::RegionBlock(const Region& region, const Options& options, const Palette& colours) const {
  Write(colours.cyan(RegionHeader(region)) + "\n");
  for (const auto& test : region.Tests) {
    CheckResult result = Dispatch(test, options);
    if (result.error && options.Verbose) Write(result.error->Text() + "\n");
    Write(fmt::format("[{}] {} {}/{}", result.ok ? colours.green("OK") : colours.red("KO"), test.Host, test.Port,
                      Upper(test.Proto)));
    if (result.ok && result.details) {
      Write("\n");
      const auto& details = *result.details;
      for (size_t i = 0; i < details.size(); ++i)
        Write(fmt::format("[{}] {}{}", colours.magenta("INFO"), details[i], i + 1 < details.size() ? "\n" : ""));
    }
    Write("\n");
  }
  Write("\n");
}

}  // namespace checker
