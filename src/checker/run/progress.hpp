#pragma once
// The live status line of a run: how many checks are done out of how many, and what runs.
//
// For example "12/47 vpn eu vpn-eu.example.com 1194/UDP tls_handshake 8s".
#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "checker/report/report_model.hpp"

namespace checker {

// Plain state with the time passed in; safe to call from any thread.
class ProgressLine {
 public:
  using Clock = std::chrono::steady_clock;

  // `checks` more checks became known (the region tests once the regions are).
  void Plan(int checks);
  // Check `id` started at `now`; `label` names it ("public ip", "vpn eu host 1194/UDP").
  void Start(int id, std::string label, Clock::time_point now);
  // Check `id` completed `stage`; the line then shows the step after it.
  void Reach(int id, Stage stage);
  void Finish(int id);

  // "<done>/<planned>", then the check that has been running longest: its
  // label, the step it is at (when it reported one) and its whole seconds so
  // far, then "(+N more)" when N others run too. Only the count when none runs.
  std::string Render(Clock::time_point now) const;

 private:
  struct Running {
    std::string label;
    Clock::time_point since;
    std::optional<Stage> reached;
  };
  mutable std::mutex mu_;
  int planned_ = 0;
  int done_ = 0;
  std::map<int, Running> running_;
};

// The step after `reached` in the order of the stages, that is the one a check
// is working on; nothing after the last.
std::optional<Stage> NextStage(Stage reached);

}  // namespace checker
