// The status line's state and its rendering.
#include "checker/run/progress.hpp"

#include <fmt/format.h>

namespace checker {

// Keeps the done and planned counts and the running checks by id, and renders them as one line.
// Start enters a check, Reach updates it and Finish moves it to the done count, under the mutex
// Render also takes. NextStage adds one to the stage's number, so DataKeys must stay last and the
// values consecutive.
std::optional<Stage> NextStage(Stage reached) {
  if (reached == Stage::DataKeys) return std::nullopt;
  return static_cast<Stage>(static_cast<int>(reached) + 1);
}

void ProgressLine::Plan(int checks) {
  std::lock_guard lock(mu_);
  planned_ += checks;
}

void ProgressLine::Start(int id, std::string label, Clock::time_point now) {
  std::lock_guard lock(mu_);
  running_[id] = Running{std::move(label), now, std::nullopt};
}

void ProgressLine::Reach(int id, Stage stage) {
  std::lock_guard lock(mu_);
  auto it = running_.find(id);
  if (it != running_.end()) it->second.reached = stage;
}

void ProgressLine::Finish(int id) {
  std::lock_guard lock(mu_);
  // An id that isn't running, such as one finished twice, adds nothing to the count.
  if (running_.erase(id) > 0) ++done_;
}

std::string ProgressLine::Render(Clock::time_point now) const {
  std::lock_guard lock(mu_);
  std::string line = fmt::format("{}/{}", done_, planned_);
  const Running* oldest = nullptr;
  for (const auto& [id, r] : running_)
    if (oldest == nullptr || r.since < oldest->since) oldest = &r;
  if (oldest == nullptr) return line;
  line += " " + oldest->label;
  if (oldest->reached)
    if (auto next = NextStage(*oldest->reached)) line += fmt::format(" {}", StageName(*next));
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(now - oldest->since).count();
  // A check may start after the caller read `now`, hence the floor at 0; fractions are dropped, so
  // 8.9 seconds shows as 8s.
  line += fmt::format(" {}s", seconds < 0 ? 0 : seconds);
  if (running_.size() > 1) line += fmt::format(" (+{} more)", running_.size() - 1);
  return line;
}

}  // namespace checker
