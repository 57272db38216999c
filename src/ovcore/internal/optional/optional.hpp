#pragma once
// Value<T>: holds one T or nothing, with a JSON form ("null" when empty).
//
// The JSON codec knows the element shapes the engine keeps in a holder
// (unsigned and signed integers, fixed-size arrays such as SessionID, lists,
// and std::optional<list> for a list that may be absent) and falls back to
// nlohmann::json for anything else. Decoding is strict about types and ranges:
// a number that does not fit the element type is an error, not a truncation.
#include <array>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/error.hpp"
#include "ovcore/internal/runtimex/runtimex.hpp"

namespace ovcore::optional {

namespace jsoncodec {

template <class T>
struct IsStdArray : std::false_type {};
template <class U, size_t N>
struct IsStdArray<std::array<U, N>> : std::true_type {};
template <class T>
struct IsStdVector : std::false_type {};
template <class U, class A>
struct IsStdVector<std::vector<U, A>> : std::true_type {};
template <class T>
struct IsStdOptional : std::false_type {};
template <class U>
struct IsStdOptional<std::optional<U>> : std::true_type {};

inline base::Error mismatch(const nlohmann::json& j, std::string_view into) {
  return base::Error::New(fmt::format("json: cannot unmarshal {} into value of type {}", j.type_name(), into));
}

template <class T>
nlohmann::json Encode(const T& v) {
  if constexpr (IsStdOptional<T>::value) {
    return v ? Encode(*v) : nlohmann::json(nullptr);
  } else if constexpr (IsStdArray<T>::value || IsStdVector<T>::value) {
    nlohmann::json out = nlohmann::json::array();
    for (const auto& e : v) out.push_back(Encode(e));
    return out;
  } else {
    return nlohmann::json(v);
  }
}

// Decodes j into out. A JSON null leaves out as it is (an absent optional
// becomes nullopt); a fixed-size array takes the leading elements of a shorter
// JSON array and ignores the extra elements of a longer one.
template <class T>
base::Status Decode(const nlohmann::json& j, T& out) {
  if constexpr (IsStdOptional<T>::value) {
    if (j.is_null()) {
      out.reset();
      return base::Ok();
    }
    typename T::value_type inner{};
    if (auto s = Decode(j, inner); !s) return s;
    out = std::move(inner);
    return base::Ok();
  } else {
    if (j.is_null()) return base::Ok();
    if constexpr (std::is_same_v<T, bool>) {
      if (!j.is_boolean()) return mismatch(j, "bool");
      out = j.get<bool>();
    } else if constexpr (std::is_integral_v<T>) {
      const std::string into = fmt::format("{}int{}", std::is_signed_v<T> ? "" : "u", sizeof(T) * 8);
      if (j.is_number_unsigned()) {
        const auto v = j.get<uint64_t>();
        if (v > static_cast<uint64_t>(std::numeric_limits<T>::max())) return mismatch(j, into);
        out = static_cast<T>(v);
      } else if (j.is_number_integer()) {
        const auto v = j.get<int64_t>();
        if constexpr (std::is_signed_v<T>) {
          if (v < static_cast<int64_t>(std::numeric_limits<T>::min()) ||
              v > static_cast<int64_t>(std::numeric_limits<T>::max()))
            return mismatch(j, into);
        } else {
          if (v < 0 || static_cast<uint64_t>(v) > static_cast<uint64_t>(std::numeric_limits<T>::max()))
            return mismatch(j, into);
        }
        out = static_cast<T>(v);
      } else {
        return mismatch(j, into);
      }
    } else if constexpr (IsStdArray<T>::value) {
      if (!j.is_array()) return mismatch(j, "array");
      T fresh{};
      for (size_t i = 0; i < fresh.size() && i < j.size(); i++)
        if (auto s = Decode(j[i], fresh[i]); !s) return s;
      out = fresh;
    } else if constexpr (IsStdVector<T>::value) {
      if (!j.is_array()) return mismatch(j, "list");
      T fresh;
      fresh.reserve(j.size());
      for (const auto& e : j) {
        typename T::value_type v{};
        if (auto s = Decode(e, v); !s) return s;
        fresh.push_back(std::move(v));
      }
      out = std::move(fresh);
    } else {
      try {
        out = j.template get<T>();
      } catch (const nlohmann::json::exception& e) {
        return base::Error::New(e.what());
      }
    }
    return base::Ok();
  }
}

}  // namespace jsoncodec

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

  // True while the holder holds nothing (the default).
  bool IsNone() const { return indirect_ == nullptr; }
  // A copy of the held value; calling it on an empty holder is a programming
  // error and stops the program with "is none".
  T Unwrap() const {
    runtimex::PanicIfFalse(!IsNone(), "is none");
    return *indirect_;
  }

  // "null" for an empty holder, else the JSON of the held value (a SessionID
  // as an array of 8 numbers, an absent list as "null"). Cannot fail.
  std::string MarshalJSON() const { return IsNone() ? "null" : jsoncodec::Encode(*indirect_).dump(); }

  // Exactly "null" empties the holder. Any other text is decoded into a fresh
  // T (so " null" yields a set holder with a zero T); a text that is not valid
  // JSON for T returns the decoder's error and leaves the holder as it was.
  base::Status UnmarshalJSON(std::string_view text) {
    if (text == "null") {
      indirect_.reset();
      return base::Ok();
    }
    nlohmann::json j;
    try {
      j = nlohmann::json::parse(text);
    } catch (const nlohmann::json::exception& e) {
      return base::Error::New(e.what());
    }
    T fresh{};
    if (auto s = jsoncodec::Decode(j, fresh); !s) return s;
    maybeSetFromValue(*this, std::move(fresh));
    return base::Ok();
  }

  template <class U>
  friend void maybeSetFromValue(Value<U>& holder, U value);

 private:
  std::unique_ptr<T> indirect_;
};

// Stores a copy of value in the holder; only a null pointer (for a pointer
// element type) leaves it empty. Zero ids and empty lists are held values.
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

// A holder set with value (see maybeSetFromValue).
template <class T>
Value<T> Some(T value) {
  Value<T> v;
  maybeSetFromValue(v, std::move(value));
  return v;
}

}  // namespace ovcore::optional
