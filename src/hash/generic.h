// The generic value: the shape-neutral form that the structural hash
// normalises every value into before encoding it. Exactly one of null,
// boolean, signed or unsigned 64-bit integer, double, text, list, or map with
// text keys.
//
// A GenericMap keeps its keys unique and in length-first canonical order
// (fewer bytes first, then bytewise), which is the order the canonical CBOR
// encoder writes them in; the encoder therefore never sorts or allocates for
// keys. Plain value types with no sharing; not synchronised.
#ifndef LANEFOLD_HASH_GENERIC_H_
#define LANEFOLD_HASH_GENERIC_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace lanefold {

class Generic;
using GenericList = std::vector<Generic>;

// True when key a sorts before key b in length-first canonical order. For
// text keys the length of the encoded form grows with the text's length, so
// comparing text lengths first is the same as comparing encoded lengths.
bool CanonicalKeyLess(std::string_view a, std::string_view b);

class GenericMap {
 public:
  using Entry = std::pair<std::string, Generic>;

  GenericMap() = default;

  // Inserts or overwrites; keeps the canonical order.
  void Set(std::string key, Generic value);
  const Generic* Find(std::string_view key) const;

  // Bulk building: append entries in any order, then call Canonicalise()
  // once. Of entries with equal keys only one survives (which one is not
  // promised). Cheaper than Set() for large maps.
  void AppendUnordered(std::string key, Generic value);
  void Canonicalise();

  void Reserve(size_t n) { entries_.reserve(n); }
  size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  std::vector<Entry>::const_iterator begin() const { return entries_.begin(); }
  std::vector<Entry>::const_iterator end() const { return entries_.end(); }

  friend bool operator==(const GenericMap& a, const GenericMap& b);

 private:
  std::vector<Entry> entries_;
};

class Generic {
 public:
  // The order matches the alternatives of the variant below.
  enum class Kind { kNull, kBool, kInt, kUint, kFloat, kText, kList, kMap };

  Generic() = default;  // null

  static Generic Bool(bool b) { return Of<bool>(b); }
  static Generic Int(int64_t i) { return Of<int64_t>(i); }
  static Generic Uint(uint64_t u) { return Of<uint64_t>(u); }
  static Generic Float(double d) { return Of<double>(d); }
  static Generic Text(std::string s) { return Of<std::string>(std::move(s)); }
  static Generic List(GenericList l = {}) {
    return Of<GenericList>(std::move(l));
  }
  static Generic Map(GenericMap m = {}) { return Of<GenericMap>(std::move(m)); }

  Kind kind() const { return static_cast<Kind>(v_.index()); }
  bool is_null() const { return kind() == Kind::kNull; }

  // Accessors are valid only for the matching kind.
  bool bool_value() const { return std::get<bool>(v_); }
  int64_t int_value() const { return std::get<int64_t>(v_); }
  uint64_t uint_value() const { return std::get<uint64_t>(v_); }
  double float_value() const { return std::get<double>(v_); }
  const std::string& text() const { return std::get<std::string>(v_); }
  const GenericList& list() const { return std::get<GenericList>(v_); }
  GenericList& list() { return std::get<GenericList>(v_); }
  const GenericMap& map() const { return std::get<GenericMap>(v_); }
  GenericMap& map() { return std::get<GenericMap>(v_); }

  // Structural equality; floats compare as IEEE values (NaN differs from
  // itself), so compare encodings where NaN matters.
  friend bool operator==(const Generic& a, const Generic& b);

 private:
  using Variant = std::variant<std::monostate, bool, int64_t, uint64_t, double,
                               std::string, GenericList, GenericMap>;

  template <typename T, typename A>
  static Generic Of(A&& a) {
    Generic g;
    g.v_.emplace<T>(std::forward<A>(a));
    return g;
  }

  Variant v_;
};

}  // namespace lanefold

#endif  // LANEFOLD_HASH_GENERIC_H_
