#pragma once
// JSON records: one field table per record drives strict decoding, lenient decoding and
// encoding.
//
//   struct ChatMsg {
//     std::string K;
//     std::string T;
//     std::optional<std::vector<int64_t>> Pts;   // absent or null: nullopt; [] stays []
//     static constexpr auto JsonFields() {
//       return json::Fields(json::Field<&ChatMsg::K>("k"),
//                           json::Field<&ChatMsg::T>("t"),
//                           json::Field<&ChatMsg::Pts>("pts", json::kOmitEmpty));
//     }
//   };
//
//   ChatMsg m;
//   if (Error err = json::DecodeStrict(text, m, {"k", "t"})) { ... }   // outside input
//   if (json::DecodeLenient(text, m)) { /* drop the text */ }           // input, clip, control
//   Result<std::string> out = json::Encode(m);                          // compact, table order
//
// Member types: std::string, bool, the integer types (a literal with a fraction or an
// exponent, or one outside the type's range, is refused), double, Bytes (base64url
// without padding), json::RawValue (the exact text of the value), nested records,
// std::vector<T> (always a list; null reads as empty), std::optional<T> (null or absent
// reads as nullopt, which is written as null unless omitted) and
// std::optional<std::vector<T>> (a list that may be unset: written as null).
// A JSON null for a text, number, boolean or record leaves the member as it is.
// kOmitEmpty leaves a member out when it is false, zero, an empty text, an empty or unset
// list, an empty byte string, an empty raw value or an unset optional.

#include <array>
#include <concepts>
#include <cstdint>
#include <initializer_list>
#include <limits>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"
#include "json/reader.h"
#include "json/writer.h"

namespace orvanta::json {

enum class Mode { kStrict, kLenient };

// A member kept as its exact JSON text, undecoded. Empty when the member was absent.
struct RawValue {
  std::string text;
  // Set by strict decoding: the text came from a checked input (valid UTF-8), so decoding
  // it strictly later need not test its UTF-8 again.
  bool checked = false;
  bool empty() const { return text.empty(); }
  friend bool operator==(const RawValue& a, const RawValue& b) { return a.text == b.text; }
};

inline constexpr unsigned kOmitEmpty = 1;

struct FieldInfo {
  std::string_view name;
  unsigned flags = 0;
  Error (*decode)(Reader&, void* record, Mode) = nullptr;
  void (*encode)(Writer&, const void* record) = nullptr;
  bool (*empty)(const void* record) = nullptr;
};

template <class T>
struct Codec;  // Decode(Reader&, T&, Mode), Encode(Writer&, const T&), Empty(const T&)

template <class T>
concept Record = requires { T::JsonFields(); };

template <class T>
inline constexpr auto kFieldsOf = T::JsonFields();

namespace detail {
template <auto Member>
struct MemberOf;
template <class C, class V, V C::*M>
struct MemberOf<M> {
  using Class = C;
  using Value = V;
};
}  // namespace detail

template <auto Member>
constexpr FieldInfo Field(std::string_view name, unsigned flags = 0) {
  using C = typename detail::MemberOf<Member>::Class;
  using V = typename detail::MemberOf<Member>::Value;
  return FieldInfo{
      name,
      flags,
      [](Reader& r, void* rec, Mode m) { return Codec<V>::Decode(r, static_cast<C*>(rec)->*Member, m); },
      [](Writer& w, const void* rec) { Codec<V>::Encode(w, static_cast<const C*>(rec)->*Member); },
      [](const void* rec) { return Codec<V>::Empty(static_cast<const C*>(rec)->*Member); },
  };
}

template <class... F>
constexpr std::array<FieldInfo, sizeof...(F)> Fields(F... f) {
  static_assert(sizeof...(F) <= 64, "a record has at most 64 fields");
  return {f...};
}

// ---- the record-level operations (json.cpp) ----

namespace detail {
using DecodeFn = Error (*)(Reader&, void*, Mode);
Error DecodeRecord(Reader& r, void* rec, std::span<const FieldInfo> fields, Mode mode);
void EncodeRecord(Writer& w, const void* rec, std::span<const FieldInfo> fields);
// utf8_known: the caller has checked that data is valid UTF-8.
Error DecodeStrictTop(std::string_view data, void* target, DecodeFn fn, std::span<const FieldInfo> fields,
                      std::span<const std::string_view> required, bool utf8_known = false);
// Strict decoding checks nesting as it goes (32 containers at most).
Error EnterStrict(Reader& r);
Error ScanRaw(Reader& r, std::string_view& out);
Error DecodeStrictArrayTop(std::string_view data, void* target, DecodeFn fn);
Error DecodeLenientTop(std::string_view data, void* target, DecodeFn fn);
Error Mismatch(Reader& r, std::string_view want);
Error ParseInt(Reader& r, std::string_view text, bool is_signed, int64_t min, uint64_t max, int64_t& s, uint64_t& u);
Error ReadDouble(Reader& r, double& v);
Error ReadBytes(Reader& r, Bytes& v, Mode mode);
}  // namespace detail

// Decodes one JSON object from outside input into `target`: valid UTF-8, no duplicate
// member names at any depth, at most 32 nested containers, the `required` top-level names
// present (null counts), member names exactly the field names, values of the fields'
// types, nothing but white space after the object. After an error the target's content
// is undefined.
template <Record T>
Error DecodeStrict(std::string_view data, T& target, std::span<const std::string_view> required) {
  return detail::DecodeStrictTop(
      data, &target, [](Reader& r, void* t, Mode m) { return Codec<T>::Decode(r, *static_cast<T*>(t), m); },
      kFieldsOf<T>, required);
}
template <Record T>
Error DecodeStrict(std::string_view data, T& target, std::initializer_list<std::string_view> required = {}) {
  return DecodeStrict(data, target, std::span<const std::string_view>(required.begin(), required.size()));
}
template <Record T>
Error DecodeStrict(std::span<const std::uint8_t> data, T& target,
                   std::initializer_list<std::string_view> required = {}) {
  return DecodeStrict(AsText(data), target, required);
}

// The same for a member kept raw by a strict decode (an envelope's payload): its text was
// checked with the envelope, so it is decoded in one pass, without a second UTF-8 test.
template <Record T>
Error DecodeStrict(const RawValue& raw, T& target, std::span<const std::string_view> required) {
  return detail::DecodeStrictTop(
      raw.text, &target, [](Reader& r, void* t, Mode m) { return Codec<T>::Decode(r, *static_cast<T*>(t), m); },
      kFieldsOf<T>, required, raw.checked);
}

// The same for a JSON list at the top level (std::vector<T> or std::optional<...>).
template <class L>
Error DecodeStrictArray(std::string_view data, L& target) {
  return detail::DecodeStrictArrayTop(
      data, &target, [](Reader& r, void* t, Mode m) { return Codec<L>::Decode(r, *static_cast<L*>(t), m); });
}

// The UTF-8 test and the duplicate-name and depth scan of a JSON object.
Error CheckNoDuplicateKeys(std::string_view data);
// The scan without the UTF-8 test; gives the top-level object's member names.
Result<std::set<std::string, std::less<>>> checkNoDuplicateKeys(std::string_view data);

// Ordinary decoding for the channels that drop what they cannot read: names that match
// no field exactly are matched ignoring case, unknown members are skipped, a later
// duplicate wins, invalid UTF-8 in strings reads as U+FFFD. Any error means: drop the
// whole text.
template <class T>
Error DecodeLenient(std::string_view data, T& target) {
  return detail::DecodeLenientTop(
      data, &target, [](Reader& r, void* t, Mode m) { return Codec<T>::Decode(r, *static_cast<T*>(t), m); });
}

// Decodes one JSON value of any member type (for a member kept as RawValue and read
// later). Types are checked strictly; there is no UTF-8 test and no duplicate scan.
template <class T>
Error DecodeValue(std::string_view text, T& target) {
  Reader r(text);
  if (auto err = Codec<T>::Decode(r, target, Mode::kStrict)) return err;
  return r.Finish();
}

// Compact JSON in table order. Fails only for a NaN or infinite number.
template <class T>
Result<std::string> Encode(const T& value) {
  Writer w;
  Codec<T>::Encode(w, value);
  if (w.error()) return Fail(w.error());
  return w.Take();
}

// ---- codecs ----

template <Record T>
struct Codec<T> {
  static Error Decode(Reader& r, T& v, Mode m) { return detail::DecodeRecord(r, &v, kFieldsOf<T>, m); }
  static void Encode(Writer& w, const T& v) { detail::EncodeRecord(w, &v, kFieldsOf<T>); }
  static bool Empty(const T&) { return false; }
};

template <>
struct Codec<std::string> {
  static Error Decode(Reader& r, std::string& v, Mode) {
    const char c = r.Peek();
    if (c == '"') return r.ReadString(v);
    if (c == 'n') {
      char w;
      if (auto err = r.ReadLiteral(w)) return err;
      if (w == 'n') return {};
    }
    return detail::Mismatch(r, "een string");
  }
  static void Encode(Writer& w, const std::string& v) { w.String(v); }
  static bool Empty(const std::string& v) { return v.empty(); }
};

template <>
struct Codec<bool> {
  static Error Decode(Reader& r, bool& v, Mode) {
    const char c = r.Peek();
    if (c == 't' || c == 'f' || c == 'n') {
      char w;
      if (auto err = r.ReadLiteral(w)) return err;
      if (w == 't') v = true;
      if (w == 'f') v = false;
      return {};
    }
    return detail::Mismatch(r, "true of false");
  }
  static void Encode(Writer& w, bool v) { w.Bool(v); }
  static bool Empty(bool v) { return !v; }
};

template <std::integral T>
  requires(!std::same_as<T, bool> && !std::same_as<T, char>)
struct Codec<T> {
  static Error Decode(Reader& r, T& v, Mode) {
    const char c = r.Peek();
    if (c == 'n') {
      char w;
      if (auto err = r.ReadLiteral(w)) return err;
      if (w == 'n') return {};
      return detail::Mismatch(r, "een geheel getal");
    }
    if (c != '-' && (c < '0' || c > '9')) return detail::Mismatch(r, "een geheel getal");
    std::string_view text;
    if (auto err = r.ReadNumber(text)) return err;
    int64_t s = 0;
    uint64_t u = 0;
    if constexpr (std::is_signed_v<T>) {
      if (auto err = detail::ParseInt(r, text, true, std::numeric_limits<T>::min(),
                                      static_cast<uint64_t>(std::numeric_limits<T>::max()), s, u)) {
        return err;
      }
      v = static_cast<T>(s);
    } else {
      if (auto err = detail::ParseInt(r, text, false, 0, std::numeric_limits<T>::max(), s, u)) return err;
      v = static_cast<T>(u);
    }
    return {};
  }
  static void Encode(Writer& w, T v) {
    if constexpr (std::is_signed_v<T>) {
      w.Int(v);
    } else {
      w.Uint(v);
    }
  }
  static bool Empty(T v) { return v == 0; }
};

template <>
struct Codec<double> {
  static Error Decode(Reader& r, double& v, Mode) { return detail::ReadDouble(r, v); }
  static void Encode(Writer& w, double v) { w.Double(v); }
  static bool Empty(double v) { return v == 0; }
};

// Binary values: base64url without padding in a JSON string; null reads as empty.
template <>
struct Codec<Bytes> {
  static Error Decode(Reader& r, Bytes& v, Mode m) { return detail::ReadBytes(r, v, m); }
  static void Encode(Writer& w, const Bytes& v);
  static bool Empty(const Bytes& v) { return v.empty(); }
};

template <>
struct Codec<RawValue> {
  static Error Decode(Reader& r, RawValue& v, Mode m) {
    std::string_view text;
    if (auto err = m == Mode::kStrict ? detail::ScanRaw(r, text) : r.RawValue(text)) return err;
    v.text.assign(text);
    v.checked = m == Mode::kStrict && r.utf8_checked;
    return {};
  }
  static void Encode(Writer& w, const RawValue& v) {
    if (v.text.empty()) {
      w.Null();
    } else {
      w.Raw(v.text);
    }
  }
  static bool Empty(const RawValue& v) { return v.text.empty(); }
};

template <class T>
struct Codec<std::vector<T>> {
  static Error Decode(Reader& r, std::vector<T>& v, Mode m) {
    const char c = r.Peek();
    if (c == 'n') {
      char w;
      if (auto err = r.ReadLiteral(w)) return err;
      if (w != 'n') return detail::Mismatch(r, "een JSON-lijst");
      v.clear();
      return {};
    }
    if (c != '[') return detail::Mismatch(r, "een JSON-lijst");
    v.clear();
    if (m == Mode::kStrict) {
      if (auto err = detail::EnterStrict(r)) return err;
    }
    if (auto err = r.BeginArray()) return err;
    bool first = true;
    for (;;) {
      bool done;
      if (auto err = r.NextElement(first, done)) return err;
      if (done) {
        if (m == Mode::kStrict) --r.depth;
        return {};
      }
      v.emplace_back();
      if (auto err = Codec<T>::Decode(r, v.back(), m)) return err;
    }
  }
  static void Encode(Writer& w, const std::vector<T>& v) {
    w.Char('[');
    for (size_t i = 0; i < v.size(); ++i) {
      if (i > 0) w.Char(',');
      Codec<T>::Encode(w, v[i]);
    }
    w.Char(']');
  }
  static bool Empty(const std::vector<T>& v) { return v.empty(); }
};

template <class T>
struct Codec<std::optional<T>> {
  static Error Decode(Reader& r, std::optional<T>& v, Mode m) {
    if (r.Peek() == 'n') {
      char w;
      if (auto err = r.ReadLiteral(w)) return err;
      if (w == 'n') {
        v.reset();
        return {};
      }
      return detail::Mismatch(r, "een andere waarde");
    }
    if (!v) v.emplace();
    return Codec<T>::Decode(r, *v, m);
  }
  static void Encode(Writer& w, const std::optional<T>& v) {
    if (v) {
      Codec<T>::Encode(w, *v);
    } else {
      w.Null();
    }
  }
  // An unset optional is empty; a set one is written even when its value is empty,
  // except a list, which is left out when it holds nothing.
  static bool Empty(const std::optional<T>& v) {
    if (!v) return true;
    if constexpr (requires { typename T::value_type; requires std::same_as<T, std::vector<typename T::value_type>>; }) {
      return v->empty();
    } else {
      return false;
    }
  }
};

}  // namespace orvanta::json
