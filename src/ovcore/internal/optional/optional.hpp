#pragma once
// Value<T>: holds one T or nothing, with a JSON form ("null" when empty).
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/error.hpp"
#include "ovcore/internal/runtimex/runtimex.hpp"

namespace ovcore::optional {

template <class T>
class Value {
 public:
  Value() = default;
  Value(const Value& o) : indirect_(o.indirect_ ? std::make_unique<T>(*o.indirect_) : nullptr) {}
  Value& operator=(const Value& o) {
    if (this != &o) indirect_ = o.indirect_ ? std::make_unique<T>(*o.indirect_) : nullptr;
    return *this;
  }
  Value(Value&&) noexcept = default;
  Value& operator=(Value&&) noexcept = default;

  bool IsNone() const { return indirect_ == nullptr; }
  // The held value; an empty holder is a programming error ("is none").
  T Unwrap() const {
    runtimex::PanicIfFalse(!IsNone(), "is none");
    return *indirect_;
  }

  std::string MarshalJSON() const { return IsNone() ? "null" : nlohmann::json(*indirect_).dump(); }

  // "null" exactly empties the holder; anything else must decode as a T, and a
  // decoding failure leaves the holder as it was.
  base::Status UnmarshalJSON(std::string_view text) {
    if (text == "null") {
      indirect_.reset();
      return base::Ok();
    }
    auto j = nlohmann::json::parse(text, nullptr, false);
    if (j.is_discarded()) return base::Error::New("invalid JSON");
    T fresh{};
    if (!j.is_null()) {
      try {
        fresh = j.template get<T>();
      } catch (const nlohmann::json::exception& e) {
        return base::Error::New(e.what());
      }
    }
    maybeSetFromValue(*this, std::move(fresh));
    return base::Ok();
  }

  template <class U>
  friend void maybeSetFromValue(Value<U>& holder, U value);

 private:
  std::unique_ptr<T> indirect_;
};

template <class T>
void maybeSetFromValue(Value<T>& holder, T value) {
  if constexpr (std::is_pointer_v<T>) {
    if (value == nullptr) {
      holder.indirect_.reset();
      return;
    }
  }
  holder.indirect_ = std::make_unique<T>(std::move(value));
}

template <class T>
Value<T> Some(T value) {
  Value<T> v;
  maybeSetFromValue(v, std::move(value));
  return v;
}

}  // namespace ovcore::optional
