// Canonical CBOR (RFC 7049, section 3.9) encoding of generic values, the
// byte form that the structural hash feeds to XXH64 and that list elements
// are ordered by. Canonical here means:
//   - integers and lengths use the shortest argument; a negative integer n
//     is major type 1 with argument ~n (never -1-n, which overflows for
//     INT64_MIN);
//   - a float is written in the shortest of half, single and double
//     precision that holds it exactly; every NaN is f9 7e 00 and the
//     infinities are half precision;
//   - lengths are always definite;
//   - map keys are written in length-first order, which GenericMap already
//     keeps, so encoding never sorts.
// The encoder holds no state between calls; any thread may use its own.
#ifndef LANEFOLD_HASH_CBOR_H_
#define LANEFOLD_HASH_CBOR_H_

#include <cstdint>
#include <vector>

#include "base/error.h"
#include "hash/generic.h"

namespace lanefold {

using CborBytes = std::vector<uint8_t>;

// Appends the head of a data item: major type (0..7) and argument.
void AppendCborHead(uint8_t major, uint64_t argument, CborBytes* out);
// Appends a float in the shortest exact precision.
void AppendCborFloat(double d, CborBytes* out);

class CanonicalCborEncoder {
 public:
  // Sets up an encoder with the canonical settings. Every generic value has
  // an encoding, so neither this nor Encode fails today; both report an
  // error so that callers already handle a stricter encoder.
  static Error New(CanonicalCborEncoder* out);

  // Appends the encoding of v to *out.
  Error Encode(const Generic& v, CborBytes* out) const;
};

}  // namespace lanefold

#endif  // LANEFOLD_HASH_CBOR_H_
