// Structural hash: one 64-bit number per value that stays the same as long
// as nothing that matters in the value changes. The control loop hashes the
// route table with the volatile probe fields ignored, so counters and
// measurements never count as a change while tunnels coming and going, Up
// and Weight do.
//
// Three stages: toGenericNoIdx normalises the value into a Generic (record
// fields under their serialised names, ignored fields gone, every list in
// canonical order, so lists compare as multisets); the Generic is encoded as
// canonical CBOR; the bytes are hashed with XXH64, seed 0.
//
// Paths name record fields only: a list element or a map value has the path
// of the list or map that holds it, so the ignore path "ok" removes the `ok`
// field of every record held directly in the top-level table or list, and
// "x.ok" only the one under field x.
//
// Kinds, by C++ type:
//   nullptr, std::nullopt, std::monostate          -> null
//   raw pointers, std::unique_ptr/shared_ptr,
//     std::optional, std::reference_wrapper,
//     std::variant (its held alternative)          -> followed; empty = null
//   bool                                           -> boolean
//   signed integers of any width                   -> signed integer
//   enums                                          -> their underlying integer
//   unsigned integers of any width, plain char and
//     the other character types (bytes, as in a
//     byte sequence)                               -> unsigned integer
//   float, double                                  -> float
//   std::string, std::string_view, const char*,
//     char arrays (up to the first NUL)            -> text
//   any other range (vector, array, C array, set,
//     deque, ...)                                  -> list, canonically
//                                                     ordered; an empty
//                                                     std::optional of one
//                                                     is an empty list
//   std::map / std::unordered_map with text,
//     integer, bool or enum keys (or a variant of
//     those)                                       -> map; keys as text
//   a type with a RecordFields<T> description      -> map of its fields
//   std::complex, void*, function pointers         -> their text form
// Any other type is rejected at compile time.
//
// Pure computation on the caller's thread; nothing is shared between calls.
// The value must not change while it is hashed and must hold no reference
// cycle.
#ifndef LANEFOLD_HASH_STRUCT_HASH_H_
#define LANEFOLD_HASH_STRUCT_HASH_H_

#include <charconv>
#include <complex>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <ranges>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "base/error.h"
#include "hash/cbor.h"
#include "hash/generic.h"
#include "hash/record.h"

namespace lanefold {

// The paths whose fields are left out. Empty texts are dropped; membership
// is exact and case-sensitive.
class IgnoreSet {
 public:
  IgnoreSet() = default;
  explicit IgnoreSet(const std::vector<std::string>& paths);

  bool contains(std::string_view path) const;
  bool empty() const { return paths_.empty(); }

 private:
  std::vector<std::string> paths_;  // sorted, unique
};

struct HashResult {
  uint64_t hash = 0;  // 0 whenever err is set
  Error err;
};

// `child` when `parent` is empty, else "parent.child".
std::string joinPath(std::string_view parent, std::string_view child);

// The name a field bears in the generic value, from its json annotation:
// the text before the first comma, or the declared name when that text is
// empty or the whole annotation is "-".
std::string_view jsonNameOrField(const FieldInfo& sf);

// One list element with its canonical encoding, the sort key of sortSlice.
// `bytes` points into a buffer owned by sortSlice.
struct item {
  Generic value;
  std::span<const uint8_t> bytes;
};

// Reorders `slice` into canonical order: by the elements' canonical CBOR
// bytes, unsigned bytewise, a prefix before its extensions. Leaves the list
// as given if an element cannot be encoded.
void sortSlice(GenericList& slice);

// Encodes an already normalised value and hashes the bytes.
HashResult HashGeneric(const Generic& gen);

namespace hash_internal {

template <typename T, template <typename...> class Tmpl>
inline constexpr bool kIsSpecialisation = false;
template <template <typename...> class Tmpl, typename... A>
inline constexpr bool kIsSpecialisation<Tmpl<A...>, Tmpl> = true;

template <typename>
inline constexpr bool kUnsupported = false;

template <typename U>
inline constexpr bool kIsCharType =
    std::is_same_v<U, char> || std::is_same_v<U, wchar_t> ||
    std::is_same_v<U, char8_t> || std::is_same_v<U, char16_t> ||
    std::is_same_v<U, char32_t>;

template <typename U>
inline constexpr bool kIsNoValue =
    std::is_same_v<U, std::nullptr_t> || std::is_same_v<U, std::nullopt_t> ||
    std::is_same_v<U, std::monostate>;

// clang-format 14 cannot lay out concept definitions (it reads the `<` of
// a template argument list as a comparison), so they keep this hand layout.
// clang-format off
template <typename U>
concept StringLike = requires {
  typename U::traits_type;
  requires std::is_same_v<typename U::value_type, char>;
  requires std::is_convertible_v<const U&, std::string_view>;
};

template <typename U>
concept CString =
    std::is_pointer_v<U> &&
    std::is_same_v<std::remove_cv_t<std::remove_pointer_t<U>>, char>;

template <typename U>
concept CharArray =
    std::is_array_v<U> &&
    std::is_same_v<std::remove_cv_t<std::remove_extent_t<U>>, char>;

template <typename U>
concept RawAddress =
    std::is_pointer_v<U> &&
    (std::is_void_v<std::remove_pointer_t<U>> ||
     std::is_function_v<std::remove_pointer_t<U>>);

template <typename U>
concept MapLike = std::ranges::range<const U> && requires {
  typename U::key_type;
  typename U::mapped_type;
};

template <typename U>
concept Sequence =
    std::ranges::range<const U> && !StringLike<U> && !MapLike<U> &&
    !CharArray<U>;

template <typename U>
concept SmartPointer =
    kIsSpecialisation<U, std::unique_ptr> ||
    kIsSpecialisation<U, std::shared_ptr>;
// clang-format on

std::string DecimalText(int64_t v);
std::string DecimalText(uint64_t v);
std::string AddressText(const void* p);
std::string ComplexText(double re, double im);

template <typename K>
std::string KeyText(const K& k) {
  using U = std::remove_cvref_t<K>;
  if constexpr (StringLike<U>) {
    return std::string(std::string_view(k));
  } else if constexpr (CString<U>) {
    return k == nullptr ? std::string() : std::string(k);
  } else if constexpr (std::is_same_v<U, bool>) {
    return k ? "true" : "false";
  } else if constexpr (kIsCharType<U>) {
    return DecimalText(static_cast<uint64_t>(std::make_unsigned_t<U>(k)));
  } else if constexpr (std::is_enum_v<U>) {
    return KeyText(static_cast<std::underlying_type_t<U>>(k));
  } else if constexpr (std::is_integral_v<U> && std::is_signed_v<U>) {
    return DecimalText(static_cast<int64_t>(k));
  } else if constexpr (std::is_integral_v<U>) {
    return DecimalText(static_cast<uint64_t>(k));
  } else if constexpr (kIsSpecialisation<U, std::variant>) {
    if (k.valueless_by_exception()) return std::string();
    return std::visit([](const auto& alt) { return KeyText(alt); }, k);
  } else {
    static_assert(kUnsupported<U>,
                  "map keys must be text, integers, bools or enums");
  }
}

// Walks one value, keeping the path of the value being walked in one
// buffer that grows and shrinks with the record nesting.
class Normaliser {
 public:
  Normaliser(std::string_view path, const IgnoreSet& ignore)
      : path_(path), ignore_(ignore) {}

  template <typename T>
  Generic Walk(const T& v) {
    using U = std::remove_cvref_t<T>;
    if constexpr (kIsNoValue<U>) {
      return Generic();
    } else if constexpr (std::is_same_v<U, bool>) {
      return Generic::Bool(v);
    } else if constexpr (kIsCharType<U>) {
      return Generic::Uint(std::make_unsigned_t<U>(v));
    } else if constexpr (std::is_enum_v<U>) {
      return Walk(static_cast<std::underlying_type_t<U>>(v));
    } else if constexpr (std::is_integral_v<U> && std::is_signed_v<U>) {
      return Generic::Int(v);
    } else if constexpr (std::is_integral_v<U>) {
      return Generic::Uint(v);
    } else if constexpr (std::is_same_v<U, float> ||
                         std::is_same_v<U, double>) {
      return Generic::Float(v);
    } else if constexpr (StringLike<U>) {
      return Generic::Text(std::string(std::string_view(v)));
    } else if constexpr (CString<U>) {
      if (v == nullptr) return Generic();
      return Generic::Text(std::string(v));
    } else if constexpr (CharArray<U>) {
      return Generic::Text(std::string(v, strnlen(v, std::extent_v<U>)));
    } else if constexpr (RawAddress<U>) {
      return Generic::Text(AddressText(reinterpret_cast<const void*>(v)));
    } else if constexpr (std::is_pointer_v<U> || SmartPointer<U>) {
      if (v == nullptr) return Generic();
      return Walk(*v);
    } else if constexpr (kIsSpecialisation<U, std::optional>) {
      if (!v.has_value()) {
        // An absent sequence reads as an empty one; anything else absent is
        // null.
        if constexpr (Sequence<typename U::value_type>) return Generic::List();
        return Generic();
      }
      return Walk(*v);
    } else if constexpr (kIsSpecialisation<U, std::reference_wrapper>) {
      return Walk(v.get());
    } else if constexpr (kIsSpecialisation<U, std::variant>) {
      if (v.valueless_by_exception()) return Generic();
      return std::visit([this](const auto& alt) { return Walk(alt); }, v);
    } else if constexpr (kIsSpecialisation<U, std::complex>) {
      return Generic::Text(ComplexText(static_cast<double>(v.real()),
                                       static_cast<double>(v.imag())));
    } else if constexpr (DescribedRecord<U>) {
      return WalkRecord(v);
    } else if constexpr (MapLike<U>) {
      return WalkMap(v);
    } else if constexpr (Sequence<U>) {
      return WalkSequence(v);
    } else {
      static_assert(kUnsupported<U>,
                    "no generic form for this type; records need a "
                    "RecordFields<T> description");
    }
  }

 private:
  template <typename R>
  Generic WalkRecord(const R& r) {
    constexpr const auto& fields = RecordFields<R>::kFields;
    GenericMap m;
    m.Reserve(std::tuple_size_v<std::remove_cvref_t<decltype(fields)>>);
    std::apply([&](const auto&... f) { (AddField(r, f, &m), ...); }, fields);
    // A record whose fields are all skipped is still a map, never null.
    return Generic::Map(std::move(m));
  }

  template <typename R, typename F>
  void AddField(const R& r, const F& f, GenericMap* m) {
    if (!f.is_public()) return;
    if (f.hash == "ignore") return;  // exactly; "ignore,x" keeps the field
    const std::string_view name = jsonNameOrField(f);
    const size_t mark = path_.size();
    if (!path_.empty()) path_ += '.';
    path_ += name;
    if (!ignore_.contains(path_)) {
      // Set overwrites, so of two fields with one name the later wins.
      m->Set(std::string(name), Walk(f.Get(r)));
    }
    path_.resize(mark);
  }

  template <typename M>
  Generic WalkMap(const M& m) {
    GenericMap out;
    out.Reserve(std::ranges::size(m));
    for (const auto& [key, value] : m) {
      out.AppendUnordered(KeyText(key), Walk(value));
    }
    out.Canonicalise();
    return Generic::Map(std::move(out));
  }

  template <typename S>
  Generic WalkSequence(const S& s) {
    using E = std::ranges::range_value_t<const S>;
    GenericList list;
    if constexpr (std::ranges::sized_range<const S>) {
      list.reserve(std::ranges::size(s));
    }
    // The cast binds proxies (vector<bool>) to a real element.
    for (auto&& e : s) list.push_back(Walk(static_cast<const E&>(e)));
    sortSlice(list);
    return Generic::List(std::move(list));
  }

  std::string path_;
  const IgnoreSet& ignore_;
};

}  // namespace hash_internal

// The generic value of `v`, whose own path is `path` ("" at the top).
template <typename T>
Generic toGenericNoIdx(const T& v, std::string_view path,
                       const IgnoreSet& ignore) {
  return hash_internal::Normaliser(path, ignore).Walk(v);
}

// Hash of `v` with the fields at `ignorePaths` left out. On success err is
// absent; on failure the hash is 0 and err is the encoder's error.
template <typename T>
HashResult GetStructHash(const T& v,
                         const std::vector<std::string>& ignorePaths) {
  const IgnoreSet ign(ignorePaths);
  return HashGeneric(toGenericNoIdx(v, "", ign));
}

// The name that `member` of the described record T bears in the hash (and
// so in an ignore path), read from T's field description: callers name the
// member, never the text, so the two cannot drift apart. Empty for a member
// the description does not list.
template <DescribedRecord T, typename M>
std::string_view SerialisedName(M T::*member) {
  std::string_view name;
  std::apply(
      [&](const auto&... f) {
        (
            [&] {
              if constexpr (std::is_same_v<decltype(f.member), M T::*>) {
                if (f.member == member) name = jsonNameOrField(f);
              }
            }(),
            ...);
      },
      RecordFields<T>::kFields);
  return name;
}

}  // namespace lanefold

#endif  // LANEFOLD_HASH_STRUCT_HASH_H_
