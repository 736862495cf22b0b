// Field descriptions for record types that take part in the structural hash.
// C++ cannot list a struct's fields, so every record type that can occur in a
// hashed value specialises RecordFields<T> with a tuple of Field entries, in
// declaration order: declared name, member pointer (value access), the "json"
// annotation (gives the serialised name), the "hash" annotation (exactly
// "ignore" drops the field) and whether the field is public. Only public
// fields take part; a private field can still be described (the
// specialisation is then made a friend) so that the description stays a
// complete picture of the record.
//
// Everything here is constexpr data; no state, safe from any thread.
#ifndef LANEFOLD_HASH_RECORD_H_
#define LANEFOLD_HASH_RECORD_H_

#include <string_view>

namespace lanefold {

enum class FieldAccess { kPublic, kPrivate };

// The part of a field description that does not depend on the field's type.
struct FieldInfo {
  std::string_view name;  // declared name
  std::string_view json;  // annotation under "json"; empty when there is none
  std::string_view hash;  // annotation under "hash"; empty when there is none
  FieldAccess access = FieldAccess::kPublic;

  constexpr bool is_public() const { return access == FieldAccess::kPublic; }
};

template <typename Owner, typename M>
struct Field : FieldInfo {
  constexpr Field(std::string_view declared_name, M Owner::*m,
                  std::string_view json_tag = {},
                  std::string_view hash_tag = {},
                  FieldAccess field_access = FieldAccess::kPublic)
      : FieldInfo{declared_name, json_tag, hash_tag, field_access}, member(m) {}

  const M& Get(const Owner& owner) const { return owner.*member; }

  M Owner::*member;
};

// Specialise with `static constexpr auto kFields = std::make_tuple(Field(...),
// ...);` listing every field of T in declaration order.
template <typename T>
struct RecordFields;

template <typename T>
concept DescribedRecord = requires {
  RecordFields<T>::kFields;
};

}  // namespace lanefold

#endif  // LANEFOLD_HASH_RECORD_H_
