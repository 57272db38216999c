#include "platform/resolver_options.hpp"

#include <algorithm>
#include <charconv>
#include <fstream>
#include <sstream>

namespace platform {

namespace {

std::optional<int> NumberAfter(std::string_view word, std::string_view key) {
  if (!word.starts_with(key)) return std::nullopt;
  word.remove_prefix(key.size());
  int n = 0;
  const auto [end, ec] = std::from_chars(word.data(), word.data() + word.size(), n);
  if (ec != std::errc() || end != word.data() + word.size()) return std::nullopt;
  return n;
}

}  // namespace

ResolverOptions ParseResolvConfOptions(std::string_view text) {
  ResolverOptions o;
  std::istringstream lines{std::string(text)};
  for (std::string line; std::getline(lines, line);) {
    std::istringstream words(line);
    std::string key;
    if (!(words >> key) || key != "options") continue;
    for (std::string word; words >> word;) {
      if (auto t = NumberAfter(word, "timeout:")) o.timeout = std::chrono::seconds(std::clamp(*t, 1, 30));
      if (auto a = NumberAfter(word, "attempts:")) o.attempts = std::clamp(*a, 1, 5);
    }
  }
  return o;
}

ResolverOptions ReadResolverOptions(const std::string& resolvConf) {
#if defined(_WIN32)
  if (resolvConf.empty()) return {};
#endif
  std::ifstream file(resolvConf.empty() ? std::string("/etc/resolv.conf") : resolvConf);
  if (!file) return {};
  std::ostringstream text;
  text << file.rdbuf();
  return ParseResolvConfOptions(text.str());
}

}  // namespace platform
