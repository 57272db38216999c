// The layers of the source tree, read from its #include lines: the checker's
// folders depend one way, the checker reaches the engine only through its
// face, and what the engine and the checker share depends on neither.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "support/build_paths.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;

// One #include "..." line: the including file and the included path, both
// relative to src/.
struct Include {
  std::string file;
  std::string target;
};

std::vector<Include> IncludesUnderSrc() {
  const fs::path src = testsupport::SourceDir() / "src";
  std::vector<Include> found;
  for (const auto& entry : fs::recursive_directory_iterator(src)) {
    const auto ext = entry.path().extension().string();
    if (!entry.is_regular_file() || (ext != ".hpp" && ext != ".cpp" && ext != ".in")) continue;
    const std::string file = entry.path().lexically_relative(src).generic_string();
    std::istringstream text(testsupport::ReadFile(entry.path()));
    for (std::string line; std::getline(text, line);) {
      constexpr std::string_view kInclude = "#include \"";
      if (!line.starts_with(kInclude)) continue;
      const auto end = line.find('"', kInclude.size());
      if (end != std::string::npos) found.push_back({file, line.substr(kInclude.size(), end - kInclude.size())});
    }
  }
  return found;
}

bool Under(std::string_view path, std::string_view folder) { return path.starts_with(folder); }

// What a folder may include, as a predicate over the included path.
struct Rule {
  const char* name;
  const char* folder;
  std::function<bool(std::string_view target)> allowed;
};

TEST(Layout, IncludesPointOneWay) {
  const auto includes = IncludesUnderSrc();
  // The whole tree was read: the engine, the shared library and every layer of the checker.
  for (const char* folder : {"ovcore/", "shared/", "checker/probes/", "checker/report/", "checker/run/"})
    EXPECT_TRUE(std::any_of(includes.begin(), includes.end(), [&](const Include& i) { return Under(i.file, folder); }))
        << "no include read under src/" << folder;

  const auto model = [](std::string_view t) {
    return t == "checker/report/report_model.hpp" || t == "checker/report/check_result.hpp" ||
           t == "checker/report/failure.hpp" || t == "checker/report/time_text.hpp";
  };
  const Rule rules[] = {
      {"the checker uses the engine through ovcore/config and ovcore/tunnel only", "checker/",
       [](std::string_view t) { return !Under(t, "ovcore/internal/"); }},
      {"the probes use the report's model (and its forms of a time) and nothing else above them", "checker/probes/",
       [&](std::string_view t) { return !Under(t, "checker/run/") && (!Under(t, "checker/report/") || model(t)); }},
      {"the report knows neither the probes, nor the run, nor the engine", "checker/report/",
       [](std::string_view t) { return !Under(t, "checker/probes/") && !Under(t, "checker/run/") && !Under(t, "ovcore/"); }},
      {"the engine knows nothing of the checker", "ovcore/", [](std::string_view t) { return !Under(t, "checker/"); }},
      {"what is shared stands on base and platform only", "shared/",
       [](std::string_view t) { return Under(t, "shared/") || Under(t, "base/") || Under(t, "platform/"); }},
      {"the platform layer is the bottom", "platform/",
       [](std::string_view t) { return Under(t, "platform/") || Under(t, "base/"); }},
  };
  for (const auto& rule : rules) {
    std::string broken;
    for (const auto& i : includes)
      if (Under(i.file, rule.folder) && !rule.allowed(i.target)) broken += "\n  " + i.file + " -> " + i.target;
    EXPECT_EQ(broken, "") << rule.name;
  }
}

}  // namespace
