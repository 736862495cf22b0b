/*
 * Turns a Generic tree into canonical bytes, appended to the caller's buffer. Encode switches on
 * the kind and calls itself for list elements and map values, so nested items land in the same
 * buffer in order. Integers, lengths and counts go through AppendCborHead, floats through
 * AppendCborFloat. Nothing is sorted here: equal maps give equal bytes only if their entries
 * already stand in canonical order.
 */
#include "hash/cbor.h"

#include <bit>
#include <cstring>

namespace lanefold {

namespace {

// AppendCborHead shifts these into the top three bits of the first byte, so text (3) becomes 0x60.
constexpr uint8_t kMajorUnsigned = 0;
constexpr uint8_t kMajorNegative = 1;
constexpr uint8_t kMajorText = 3;
constexpr uint8_t kMajorArray = 4;
constexpr uint8_t kMajorMap = 5;

// Complete first bytes of major type 7, pushed without AppendCborHead: 0xe0 plus 20 to 22 for the
// simple values, plus 25 to 27 for the float widths.
constexpr uint8_t kFalse = 0xf4;
constexpr uint8_t kTrue = 0xf5;
constexpr uint8_t kNull = 0xf6;
constexpr uint8_t kHalf = 0xf9;
constexpr uint8_t kSingle = 0xfa;
constexpr uint8_t kDouble = 0xfb;

constexpr uint16_t kHalfQuietNan = 0x7e00;
constexpr uint16_t kHalfInfinity = 0x7c00;

void AppendBigEndian(uint64_t v, int bytes, CborBytes* out) {
  for (int shift = (bytes - 1) * 8; shift >= 0; shift -= 8) {
    out->push_back(static_cast<uint8_t>(v >> shift));
  }
}

// True when `significand` (with its implicit leading bit) loses nothing when
// shifted right by `shift`.
bool LowBitsZero(uint64_t significand, int shift) {
  // `shift` must lie in 0..63; the calls below pass 29 to 52.
  return (significand & ((uint64_t{1} << shift) - 1)) == 0;
}

}  // namespace

// An argument below 24 sits in the first byte itself; the codes 24 to 27 there announce 1, 2, 4 or
// 8 bytes after it. With major type 0, in hex, 23 gives 17, 24 gives 18 18 and 500 gives 19 01 f4.
void AppendCborHead(uint8_t major, uint64_t argument, CborBytes* out) {
  const uint8_t mt = static_cast<uint8_t>(major << 5);
  if (argument < 24) {
    out->push_back(mt | static_cast<uint8_t>(argument));
  } else if (argument <= 0xff) {
    out->push_back(mt | 24);
    AppendBigEndian(argument, 1, out);
  } else if (argument <= 0xffff) {
    out->push_back(mt | 25);
    AppendBigEndian(argument, 2, out);
  } else if (argument <= 0xffffffff) {
    out->push_back(mt | 26);
    AppendBigEndian(argument, 4, out);
  } else {
    out->push_back(mt | 27);
    AppendBigEndian(argument, 8, out);
  }
}

// Works on the bit pattern rather than through float conversions: narrowing
// a double that is out of float range is undefined behaviour in C++, and the
// bit test states "exact" directly.
void AppendCborFloat(double d, CborBytes* out) {
  const uint64_t bits = std::bit_cast<uint64_t>(d);
  const uint64_t sign = bits >> 63;
  const int exponent_field = static_cast<int>((bits >> 52) & 0x7ff);
  const uint64_t mantissa = bits & ((uint64_t{1} << 52) - 1);
  const uint16_t half_sign = static_cast<uint16_t>(sign << 15);

  auto write_half = [out](uint16_t h) {
    out->push_back(kHalf);
    AppendBigEndian(h, 2, out);
  };

  if (exponent_field == 0x7ff) {
    // A NaN loses its sign and payload, so that all NaNs encode alike; an infinity keeps its sign.
    write_half(mantissa != 0 ? kHalfQuietNan : (half_sign | kHalfInfinity));
    return;
  }
  if (exponent_field == 0 && mantissa == 0) {
    // Zero keeps its sign: 0.0 gives f9 00 00, but -0.0 gives f9 80 00.
    write_half(half_sign);
    return;
  }
  if (exponent_field != 0) {  // double subnormals fit neither half nor single
    const int e = exponent_field - 1023;
    const uint64_t significand = (uint64_t{1} << 52) | mantissa;

    // Half: normal exponents -14..15 keep 10 mantissa bits; below that,
    // subnormals are k * 2^-24 with k < 1024.
    if (e >= -14 && e <= 15 && LowBitsZero(mantissa, 42)) {
      // For 1.5, e is 0 and the mantissa shifts down to 0x200, giving 0x3c00 | 0x200 = 0x3e00.
      write_half(static_cast<uint16_t>(half_sign | ((e + 15) << 10) |
                                       (mantissa >> 42)));
      return;
    }
    // The value is significand * 2^(e - 52), so k is the significand shifted right by 28 - e. At e
    // = -24 the shift is 52, and only 2^-24 itself passes, with k = 1.
    if (e >= -24 && e < -14 && LowBitsZero(significand, 28 - e)) {
      write_half(static_cast<uint16_t>(half_sign | (significand >> (28 - e))));
      return;
    }

    // Single: normal exponents -126..127 keep 23 mantissa bits; subnormals
    // are k * 2^-149.
    uint32_t single = 0;
    bool exact = false;
    if (e >= -126 && e <= 127 && LowBitsZero(mantissa, 29)) {
      single = static_cast<uint32_t>((sign << 31) |
                                     (static_cast<uint64_t>(e + 127) << 23) |
                                     (mantissa >> 29));
      exact = true;
    } else if (e >= -149 && e < -126 && LowBitsZero(significand, -e - 97)) {
      // The same sum against 2^-149 gives the shift -e - 97, which runs from 30 to 52.
      single = static_cast<uint32_t>((sign << 31) | (significand >> (-e - 97)));
      exact = true;
    }
    if (exact) {
      out->push_back(kSingle);
      AppendBigEndian(single, 4, out);
      return;
    }
  }
  // Reached by values such as 0.1, which no shorter width holds exactly, and by double subnormals.
  out->push_back(kDouble);
  AppendBigEndian(bits, 8, out);
}

Error CanonicalCborEncoder::New(CanonicalCborEncoder* out) {
  *out = CanonicalCborEncoder();
  return Error::None();
}

Error CanonicalCborEncoder::Encode(const Generic& v, CborBytes* out) const {
  switch (v.kind()) {
    case Generic::Kind::kNull:
      out->push_back(kNull);
      break;
    case Generic::Kind::kBool:
      out->push_back(v.bool_value() ? kTrue : kFalse);
      break;
    case Generic::Kind::kInt: {
      const int64_t i = v.int_value();
      if (i >= 0) {
        // Int(5) and Uint(5) both become the single byte 05, so signedness does not show in the
        // encoding.
        AppendCborHead(kMajorUnsigned, static_cast<uint64_t>(i), out);
      } else {
        // -1 becomes argument 0 (byte 20), and -500 becomes 499 (bytes 39 01 f3).
        AppendCborHead(kMajorNegative, ~static_cast<uint64_t>(i), out);
      }
      break;
    }
    case Generic::Kind::kUint:
      AppendCborHead(kMajorUnsigned, v.uint_value(), out);
      break;
    case Generic::Kind::kFloat:
      AppendCborFloat(v.float_value(), out);
      break;
    case Generic::Kind::kText: {
      const std::string& s = v.text();
      AppendCborHead(kMajorText, s.size(), out);
      out->insert(out->end(), s.begin(), s.end());
      break;
    }
    case Generic::Kind::kList:
      AppendCborHead(kMajorArray, v.list().size(), out);
      for (const Generic& e : v.list()) {
        if (Error err = Encode(e, out); err.failed()) return err;
      }
      break;
    case Generic::Kind::kMap:
      AppendCborHead(kMajorMap, v.map().size(), out);
      for (const auto& [key, value] : v.map()) {
        AppendCborHead(kMajorText, key.size(), out);
        out->insert(out->end(), key.begin(), key.end());
        if (Error err = Encode(value, out); err.failed()) return err;
      }
      break;
  }
  return Error::None();
}

}  // namespace lanefold
