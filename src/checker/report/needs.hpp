#pragma once
// What the device needs of the network it is on: every host it talks to, with port, transport and
// purpose, and what this run saw of each. It is the allow-list a firewall administrator asks for,
// read off the run record; the JSON document and the HTML page both show it.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "checker/report/report_model.hpp"

namespace checker {

// What a host is for.
enum class Purpose {
  CloudApi,  // the cloud's service: the regions list and the public address
  Time,      // the NTP server the clock is checked against
  Web,       // a web host of the fixed "https" region
  Broker,    // the message broker of the fixed "iot" region
  Vpn,       // an OpenVPN endpoint of a region the cloud lists
  Other,     // a test of another region
};

// "cloud_api", "time", "web", "broker", "vpn", "other".
std::string_view PurposeName(Purpose purpose);

// One host, port and transport the device needs.
struct Need {
  std::string host;
  std::int64_t port = 0;
  std::string proto;  // "tcp" or "udp"
  Purpose purpose = Purpose::Other;
  // The region's name for Vpn and Other (as the cloud sent it), "" for the rest.
  std::string region;
  // The addresses the run dialled for it, without their ports, each once in the order met; empty
  // when the run dialled none or the record does not tell (the clock's).
  std::vector<std::string> addresses;
  // Every check of it passed: the regions request and the public address got their answer, the
  // clock an offset (in tolerance or not: the network let it through), a test its OK.
  bool ok = false;
  // The checks it rests on, labelled as the diagnosis labels them ("regions", "public ip",
  // "date", a CheckLabel).
  std::vector<std::string> checks;
};

// The needs of `run`, one per host (compared without regard to case), port and transport, in the
// order the run first meets them: the cloud's service (from the regions request, when made, and
// the public address), the NTP server (when the record names one), then every test of every
// region in report order. A host checked more than once on the same port and transport is one
// need with all its checks and addresses; it passed when all of them did.
std::vector<Need> DeviceNeeds(const RunRecord& run);

}  // namespace checker
