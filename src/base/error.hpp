#pragma once
// Errors as values.
//
// An Error is an identity plus a text, and the list of errors it wraps. Sentinels
// are Errors made once with Error::New and compared by identity; Wrap and Errorf
// derive new errors that keep the wrapped ones recognisable, and Is walks the
// whole chain. Result<T> carries either a T or an Error and must not be ignored.
#include <expected>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace base {

class Error {
 public:
  // A fresh error with its own identity: use for sentinels and plain errors.
  static Error New(std::string text) { return Error(std::make_shared<const Node>(Node{std::move(text), {}})); }

  // A new error with the given text that wraps each of `wrapped` ("%w" in a format).
  static Error Wrapping(std::string text, std::initializer_list<Error> wrapped) {
    Node node{std::move(text), {}};
    for (const auto& w : wrapped) node.wrapped.push_back(w.node_);
    return Error(std::make_shared<const Node>(std::move(node)));
  }

  const std::string& Text() const { return node_->text; }

  // True when this error is `target` or wraps it anywhere in its chain.
  bool Is(const Error& target) const { return Contains(node_.get(), target.node_.get()); }

  // Identity comparison: a sentinel equals only itself.
  friend bool operator==(const Error& a, const Error& b) { return a.node_ == b.node_; }

 private:
  struct Node {
    std::string text;
    std::vector<std::shared_ptr<const Node>> wrapped;
  };
  explicit Error(std::shared_ptr<const Node> node) : node_(std::move(node)) {}

  static bool Contains(const Node* node, const Node* target) {
    if (node == target) return true;
    for (const auto& w : node->wrapped)
      if (Contains(w.get(), target)) return true;
    return false;
  }

  std::shared_ptr<const Node> node_;
};

inline bool Is(const Error& err, const Error& target) { return err.Is(target); }

// "%w: %s": the wrapped error's text, a colon, a blank and the detail.
inline Error Wrap(const Error& wrapped, std::string_view detail) {
  return Error::Wrapping(fmt::format("{}: {}", wrapped.Text(), detail), {wrapped});
}

// A derived error whose text is `fmt` filled with `args`, wrapping `wrapped`.
// Put the wrapped error's text into the format yourself ("{}" with wrapped.Text()).
template <class... Args>
Error Errorf(const Error& wrapped, fmt::format_string<Args...> f, Args&&... args) {
  return Error::Wrapping(fmt::format(f, std::forward<Args>(args)...), {wrapped});
}

template <class T>
class [[nodiscard]] Result : public std::expected<T, Error> {
 public:
  using Base = std::expected<T, Error>;
  using Base::Base;
  Result(const Base& b) : Base(b) {}
  Result(Base&& b) : Base(std::move(b)) {}
  Result(Error e) : Base(std::unexpect, std::move(e)) {}
  Result(std::unexpected<Error> e) : Base(std::move(e)) {}
};

// The error of a failed Result<void>, or none.
using Status = Result<void>;
inline Status Ok() { return {}; }

}  // namespace base
