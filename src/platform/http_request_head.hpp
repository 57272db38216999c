#pragma once
// The head of one HTTP/1.x request (request line and header fields), read from the bytes a client
// sends as they arrive. Plain state: no socket, no clock.
//
// What it accepts: a request line `METHOD SP /path[?query] SP HTTP/1.0|HTTP/1.1` with one of the
// methods of RFC 9110 (and PATCH), header lines `name: value`, each line ending in CRLF (or a bare
// LF), and the empty line that ends the head. The head may take at most `maxBytes` bytes; what
// follows it (a body, a second request) is never looked at.
#include <cstddef>
#include <string>
#include <string_view>

namespace platform {

struct HttpRequest {
  std::string method;         // as sent: "GET", "HEAD", "POST", ...
  std::string path;           // decoded, without the query
  std::string authorization;  // the Authorization field's value, "" when none was sent
};

class HttpRequestHead {
 public:
  enum class State {
    Incomplete,  // the head has not ended yet: feed more
    Complete,    // Request() holds it
    Malformed,   // not a request this reader accepts (answer 400)
    TooLarge,    // the head goes past maxBytes (answer 431)
  };

  explicit HttpRequestHead(std::size_t maxBytes) : maxBytes_(maxBytes) {}

  // Takes the next bytes of the connection. Once the state is no longer Incomplete, further
  // bytes change nothing. Returns the state.
  State Feed(std::string_view bytes);

  State Current() const { return state_; }
  // The request, once Complete.
  const HttpRequest& Request() const { return request_; }

 private:
  // One line of the head (without its line end); the new state.
  State Line(std::string_view line);

  std::size_t maxBytes_;
  std::size_t taken_ = 0;
  std::string line_;  // the line under way
  bool sawRequestLine_ = false;
  State state_ = State::Incomplete;
  HttpRequest request_;
};

// `path` with its %XX escapes decoded; false for a % not followed by two hexadecimal digits.
bool PercentDecode(std::string_view path, std::string& out);

}  // namespace platform
