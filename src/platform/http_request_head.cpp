// The request head, line by line.
#include "platform/http_request_head.hpp"

#include <algorithm>
#include <array>

namespace platform {

namespace {

// Compared exactly, case included: "get" is malformed.
constexpr std::array<std::string_view, 9> kMethods = {"GET",     "HEAD",    "POST",  "PUT",  "DELETE",
                                                      "CONNECT", "OPTIONS", "TRACE", "PATCH"};

// A field name's characters (RFC 9110's tchar).
bool TokenChar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool EqualsIgnoringCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
           return lower(x) == lower(y);
         });
}

std::string_view TrimSpace(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// Decodes once, so "%2541" becomes "%41" and not "A"; a '+' stays as it is. On false, `out` holds
// whatever was decoded before the bad escape.
bool PercentDecode(std::string_view path, std::string& out) {
  out.clear();
  for (std::size_t i = 0; i < path.size(); ++i) {
    if (path[i] != '%') {
      out += path[i];
      continue;
    }
    // A digit past the end counts as invalid: in "/a%4" the second one is missing, so the path is
    // rejected.
    const int hi = i + 1 < path.size() ? HexValue(path[i + 1]) : -1;
    const int lo = i + 2 < path.size() ? HexValue(path[i + 2]) : -1;
    if (hi < 0 || lo < 0) return false;
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return true;
}

// Bytes may arrive split anywhere, as an unfinished line waits in `line_` for the next call. Once
// the state is no longer Incomplete it stays, and further bytes, such as those of a body, are
// ignored.
HttpRequestHead::State HttpRequestHead::Feed(std::string_view bytes) {
  for (const char c : bytes) {
    if (state_ != State::Incomplete) return state_;
    // Line endings count too. A head of exactly `maxBytes_` bytes still passes; one more byte
    // before its end is TooLarge.
    if (++taken_ > maxBytes_) return state_ = State::TooLarge;
    if (c != '\n') {
      line_ += c;
      continue;
    }
    std::string_view line = line_;
    // Accepts a bare LF as well as CRLF. Only one CR is dropped, so Line rejects any other.
    if (line.ends_with('\r')) line.remove_suffix(1);
    state_ = Line(line);
    // `line` is a view into this buffer, so it is emptied only after Line has copied what it
    // keeps.
    line_.clear();
  }
  return state_;
}

HttpRequestHead::State HttpRequestHead::Line(std::string_view line) {
  if (line.find('\r') != std::string_view::npos || line.find('\0') != std::string_view::npos)
    return State::Malformed;
  if (!sawRequestLine_) {
    sawRequestLine_ = true;
    const auto sp1 = line.find(' ');
    const auto sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
    // Exactly two spaces are allowed: "GET /a HTTP/1.1" has them at 3 and 6, which leaves "/a"
    // between. An empty first line has none and is malformed.
    if (sp2 == std::string_view::npos || line.find(' ', sp2 + 1) != std::string_view::npos) return State::Malformed;
    const std::string_view method = line.substr(0, sp1);
    const std::string_view target = line.substr(sp1 + 1, sp2 - sp1 - 1);
    const std::string_view version = line.substr(sp2 + 1);
    if (std::find(kMethods.begin(), kMethods.end(), method) == kMethods.end()) return State::Malformed;
    if (version != "HTTP/1.1" && version != "HTTP/1.0") return State::Malformed;
    if (!target.starts_with('/')) return State::Malformed;
    // Checks the target as sent, before decoding, so spaces, control characters and non-ASCII
    // bytes have to come percent-encoded.
    if (std::any_of(target.begin(), target.end(), [](char c) {
          return static_cast<unsigned char>(c) <= 0x20 || static_cast<unsigned char>(c) >= 0x7f;
        }))
      return State::Malformed;
    request_.method = std::string(method);
    // The query is cut off before decoding, so an encoded "%3F" stays part of the path. Without a
    // '?' the whole target is taken.
    if (!PercentDecode(target.substr(0, target.find('?')), request_.path)) return State::Malformed;
    return State::Incomplete;
  }
  // The empty line ends the head, and only counts once the request line has been read.
  if (line.empty()) return State::Complete;
  const auto colon = line.find(':');
  if (colon == std::string_view::npos || colon == 0) return State::Malformed;
  const std::string_view name = line.substr(0, colon);
  // A space before the colon, as in "Host : x", fails here as well.
  if (!std::all_of(name.begin(), name.end(), TokenChar)) return State::Malformed;  // obsolete folding too
  // Other fields are checked for form but not kept.
  if (EqualsIgnoringCase(name, "Authorization")) {
    // Two Authorization fields: which one counts is anyone's guess, so neither does.
    if (!request_.authorization.empty()) return State::Malformed;
    request_.authorization = std::string(TrimSpace(line.substr(colon + 1)));
  }
  return State::Incomplete;
}

}  // namespace platform
