/*
 * Holds the parts of the structural hash that need no templates. The ignore set and the naming
 * helpers decide which record fields take part and under which name; sortSlice then removes the
 * effect of element order from each list. HashGeneric encodes the finished tree and hashes the
 * bytes. The text helpers give map keys, addresses and complex numbers their fixed spelling.
 */
#include "hash/struct_hash.h"

#include <xxhash.h>

#include <algorithm>
#include <cmath>

namespace lanefold {

IgnoreSet::IgnoreSet(const std::vector<std::string>& paths) {
  paths_.reserve(paths.size());
  for (const std::string& p : paths) {
    if (!p.empty()) paths_.push_back(p);
  }
  // Both std::unique and the binary search in contains rely on this order.
  std::sort(paths_.begin(), paths_.end());
  paths_.erase(std::unique(paths_.begin(), paths_.end()), paths_.end());
}

bool IgnoreSet::contains(std::string_view path) const {
  return std::binary_search(
      paths_.begin(), paths_.end(), path,
      [](std::string_view a, std::string_view b) { return a < b; });
}

std::string joinPath(std::string_view parent, std::string_view child) {
  if (parent.empty()) return std::string(child);
  std::string out;
  out.reserve(parent.size() + 1 + child.size());
  out.append(parent).append(1, '.').append(child);
  return out;
}

std::string_view jsonNameOrField(const FieldInfo& sf) {
  const std::string_view tag = sf.json;
  // "-" alone would hide the field from JSON, but here the field still takes
  // part under its declared name.
  if (tag.empty() || tag == "-") return sf.name;
  // "up,omitempty" gives "up"; without a comma, find returns npos and substr keeps the whole tag.
  const std::string_view before_comma = tag.substr(0, tag.find(','));
  if (before_comma.empty()) return sf.name;
  return before_comma;
}

void sortSlice(GenericList& slice) {
  if (slice.size() < 2) return;
  CanonicalCborEncoder enc;
  if (CanonicalCborEncoder::New(&enc).failed()) return;

  // All encodings go into one buffer; the spans are taken only once it has
  // stopped growing.
  CborBytes buffer;
  std::vector<size_t> ends;
  ends.reserve(slice.size());
  for (const Generic& e : slice) {
    // Every element is encoded before the first one is moved, so a failure here leaves the list
    // untouched.
    if (enc.Encode(e, &buffer).failed()) return;
    ends.push_back(buffer.size());
  }

  std::vector<item> items;
  items.reserve(slice.size());
  size_t begin = 0;
  for (size_t i = 0; i < slice.size(); ++i) {
    // Encodings of 1 and 3 bytes give ends 1 and 4, hence the spans [0, 1) and [1, 4).
    items.push_back(
        item{std::move(slice[i]),
             std::span<const uint8_t>(buffer.data() + begin, ends[i] - begin)});
    begin = ends[i];
  }
  // The order of elements with equal bytes is left open, which cannot alter the encoding of the
  // list.
  std::sort(items.begin(), items.end(), [](const item& a, const item& b) {
    return std::lexicographical_compare(a.bytes.begin(), a.bytes.end(),
                                        b.bytes.begin(), b.bytes.end());
  });
  for (size_t i = 0; i < items.size(); ++i) {
    slice[i] = std::move(items[i].value);
  }
}

// Does no sorting of its own, so lists must already have passed through sortSlice. A hash of 0
// alone does not prove failure; `err` does.
HashResult HashGeneric(const Generic& gen) {
  CanonicalCborEncoder enc;
  if (Error err = CanonicalCborEncoder::New(&enc); err.failed()) {
    return HashResult{0, std::move(err)};
  }
  CborBytes bytes;
  bytes.reserve(256);
  if (Error err = enc.Encode(gen, &bytes); err.failed()) {
    return HashResult{0, std::move(err)};
  }
  return HashResult{XXH64(bytes.data(), bytes.size(), 0), Error::None()};
}

namespace hash_internal {

std::string DecimalText(int64_t v) {
  // The longest result, "-9223372036854775808", has 20 characters, so to_chars cannot run out of
  // room.
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, res.ptr);
}

std::string DecimalText(uint64_t v) {
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, res.ptr);
}

std::string AddressText(const void* p) {
  // Room for "0x" and the 16 hex digits of a 64-bit address; null gives "0x0".
  char buf[2 + 16];
  buf[0] = '0';
  buf[1] = 'x';
  auto res = std::to_chars(buf + 2, buf + sizeof buf,
                           reinterpret_cast<uintptr_t>(p), 16);
  return std::string(buf, res.ptr);
}

std::string ComplexText(double re, double im) {
  // "(re+imi)", the shortest text that reads back to each part.
  char buf[2 * 32 + 4];
  char* p = buf;
  char* const end = buf + sizeof buf;
  *p++ = '(';
  p = std::to_chars(p, end, re).ptr;
  // to_chars writes a minus but never a plus. signbit also catches -0.0, which a test for im < 0
  // would miss, so (1, -0.0) gives "(1-0i)".
  if (!std::signbit(im)) *p++ = '+';
  p = std::to_chars(p, end, im).ptr;
  *p++ = 'i';
  *p++ = ')';
  return std::string(buf, p);
}

}  // namespace hash_internal

}  // namespace lanefold
