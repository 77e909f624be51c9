#include "dadid_json/float_writer.hpp"

#include <bit>
#include <cstdint>
#include <cstring>

namespace dadid::json {

namespace {

// The shortest decimal that reads back to a float, from its bits, in the
// manner of Schubfach: the rounding interval's ends and the value itself are
// scaled by one 64-bit power of ten (three products), after which at most two
// candidates need a look. Of several shortest candidates it takes the nearest
// (an even last digit on a tie): the digits of std::to_chars.
struct Decimal {
  std::uint32_t digits;  // may end in zeros
  int exponent;          // value = digits * 10^exponent
};

// kPow10[e + 31] = floor(10^e * 2^(63 - floor(log2 10^e))) + 1 for e in
// [-31, 45]: the 64 leading bits of 10^e, rounded up (never exact).
constexpr int kPow10Min = -31;
constexpr std::uint64_t kPow10[] = {
    0x81CEB32C4B43FCF5, 0xA2425FF75E14FC32, 0xCAD2F7F5359A3B3F, 0xFD87B5F28300CA0E,
    0x9E74D1B791E07E49, 0xC612062576589DDB, 0xF79687AED3EEC552, 0x9ABE14CD44753B53,
    0xC16D9A0095928A28, 0xF1C90080BAF72CB2, 0x971DA05074DA7BEF, 0xBCE5086492111AEB,
    0xEC1E4A7DB69561A6, 0x9392EE8E921D5D08, 0xB877AA3236A4B44A, 0xE69594BEC44DE15C,
    0x901D7CF73AB0ACDA, 0xB424DC35095CD810, 0xE12E13424BB40E14, 0x8CBCCC096F5088CC,
    0xAFEBFF0BCB24AAFF, 0xDBE6FECEBDEDD5BF, 0x89705F4136B4A598, 0xABCC77118461CEFD,
    0xD6BF94D5E57A42BD, 0x8637BD05AF6C69B6, 0xA7C5AC471B478424, 0xD1B71758E219652C,
    0x83126E978D4FDF3C, 0xA3D70A3D70A3D70B, 0xCCCCCCCCCCCCCCCD, 0x8000000000000001,
    0xA000000000000001, 0xC800000000000001, 0xFA00000000000001, 0x9C40000000000001,
    0xC350000000000001, 0xF424000000000001, 0x9896800000000001, 0xBEBC200000000001,
    0xEE6B280000000001, 0x9502F90000000001, 0xBA43B74000000001, 0xE8D4A51000000001,
    0x9184E72A00000001, 0xB5E620F480000001, 0xE35FA931A0000001, 0x8E1BC9BF04000001,
    0xB1A2BC2EC5000001, 0xDE0B6B3A76400001, 0x8AC7230489E80001, 0xAD78EBC5AC620001,
    0xD8D726B7177A8001, 0x878678326EAC9001, 0xA968163F0A57B401, 0xD3C21BCECCEDA101,
    0x84595161401484A1, 0xA56FA5B99019A5C9, 0xCECB8F27F4200F3B, 0x813F3978F8940985,
    0xA18F07D736B90BE6, 0xC9F2C9CD04674EDF, 0xFC6F7C4045812297, 0x9DC5ADA82B70B59E,
    0xC5371912364CE306, 0xF684DF56C3E01BC7, 0x9A130B963A6C115D, 0xC097CE7BC90715B4,
    0xF0BDC21ABB48DB21, 0x96769950B50D88F5, 0xBC143FA4E250EB32, 0xEB194F8E1AE525FE,
    0x92EFD1B8D0CF37BF, 0xB7ABC627050305AE, 0xE596B7B0C643C71A, 0x8F7E32CE7BEA5C70,
    0xB35DBF821AE4F38C,
};

// floor(log2(10^e)), floor(log10(2^q)) and floor(log10(3/4 * 2^q)) for the
// ranges a float needs.
int floor_log2_pow10(int e) { return (e * 1741647) >> 19; }
int floor_log10_pow2(int q) { return (q * 1262611) >> 22; }
int floor_log10_three_quarters_pow2(int q) { return (q * 1262611 - 524031) >> 22; }

// Bits 64..95 of g * cp, with a sticky last bit when bits 33..63 are not all
// zero (rounding to odd keeps the comparisons below exact).
[[gnu::always_inline]] inline std::uint32_t round_to_odd(std::uint64_t g, std::uint32_t cp) {
  const std::uint64_t lo = (g & 0xFFFFFFFFu) * cp;
  const std::uint64_t mid = (g >> 32) * cp + (lo >> 32);
  const auto y1 = static_cast<std::uint32_t>(mid >> 32);
  const auto y0 = static_cast<std::uint32_t>(mid);
  return y1 | (y0 > 1 ? 1u : 0u);
}

// A finite, non-zero float given by its exponent and fraction fields.
Decimal shortest_decimal(std::uint32_t exponent_field, std::uint32_t fraction_field) {
  std::uint32_t c;
  int q;
  if (exponent_field != 0) {
    c = fraction_field | (1u << 23);
    q = static_cast<int>(exponent_field) - 150;
    // A whole number below 2^24 is its own shortest digits: its neighbours
    // are at most one away.
    if (q <= 0 && q > -24 && (c & ((1u << -q) - 1)) == 0) return {c >> -q, 0};
  } else {
    c = fraction_field;
    q = -149;
  }
  const bool even = (c & 1) == 0;
  // At a power of two the float below is nearer than the float above.
  const bool lower_closer = fraction_field == 0 && exponent_field > 1;
  const std::uint32_t cbl = 4 * c - 2 + (lower_closer ? 1 : 0);
  const std::uint32_t cb = 4 * c;
  const std::uint32_t cbr = 4 * c + 2;
  const int k = lower_closer ? floor_log10_three_quarters_pow2(q) : floor_log10_pow2(q);
  const int h = q + floor_log2_pow10(-k) + 1;
  const std::uint64_t g = kPow10[-k - kPow10Min];
  const std::uint32_t vbl = round_to_odd(g, cbl << h);
  const std::uint32_t vb = round_to_odd(g, cb << h);
  const std::uint32_t vbr = round_to_odd(g, cbr << h);
  // An odd float's interval leaves out its ends (they read as the even one).
  const std::uint32_t lower = vbl + (even ? 0 : 1);
  const std::uint32_t upper = vbr - (even ? 0 : 1);

  const std::uint32_t s = vb / 4;
  if (s >= 10) {
    // One digit fewer, when exactly one such candidate is in the interval.
    const std::uint32_t sp = s / 10;
    const bool up_in = lower <= 40 * sp;
    const bool wp_in = 40 * sp + 40 <= upper;
    if (up_in != wp_in) return {sp + (wp_in ? 1u : 0u), k + 1};
  }
  const bool u_in = lower <= 4 * s;
  const bool w_in = 4 * s + 4 <= upper;
  if (u_in != w_in) return {s + (w_in ? 1u : 0u), k};
  // Both in: the nearer, the even one on a tie.
  const std::uint32_t mid = 4 * s + 2;
  const bool up = vb > mid || (vb == mid && (s & 1) != 0);
  return {s + (up ? 1u : 0u), k};
}

constexpr std::uint32_t kPow10Small[] = {1, 10, 100, 1000, 10000, 100000, 1000000, 10000000, 100000000, 1000000000};

// The eight decimal digits of x < 10^8 as ASCII, the first in the lowest
// byte: built in a register, so the copies below need not wait for bytes
// stored one or two at a time.
std::uint64_t eight_digits(std::uint32_t x) {
  const std::uint64_t halves = (x / 10000) | (std::uint64_t{x % 10000} << 32);
  const std::uint64_t hundreds = ((halves * 10486) >> 20) & 0x0000007F0000007Fu;
  const std::uint64_t quarters = hundreds | ((halves - hundreds * 100) << 16);
  const std::uint64_t tens = ((quarters * 103) >> 10) & 0x000F000F000F000Fu;
  return (tens | ((quarters - tens * 10) << 8)) | 0x3030303030303030u;
}

void store8(char* p, std::uint64_t v) { std::memcpy(p, &v, 8); }

}  // namespace

// Lays the digits out as the JSON writer does for every number: fixed from
// 1e-5 up to 16 digits before the point (".0" after a whole number), else
// d.ddde<exp>. Stores are of a fixed 8 or 16 bytes (a variable-length copy
// is a call) into the room the caller gives, past the text's end.
char* write_float(char* at, float v) {
  const auto bits = std::bit_cast<std::uint32_t>(v);
  const std::uint32_t exponent_field = (bits >> 23) & 0xFF;
  const std::uint32_t fraction_field = bits & 0x7FFFFF;
  if (exponent_field == 0xFF) {
    std::memcpy(at, "null", 4);
    return at + 4;
  }
  // The sign without a branch: it is as often one way as the other.
  *at = '-';
  char* p = at + (bits >> 31);
  if (exponent_field == 0 && fraction_field == 0) {
    std::memcpy(p, "0.0", 3);
    return p + 3;
  }
  const Decimal d = shortest_decimal(exponent_field, fraction_field);
  // A float's shortest digits are at most nine: the first of nine, then
  // eight more in one word (leading zeros included). The zeros before the
  // first digit are shifted out, those after the last left unwritten; the
  // point's place does not depend on either.
  const std::uint32_t top = d.digits / 100000000;
  std::uint64_t word = eight_digits(d.digits % 100000000);
  int digits = 9;
  if (top == 0) {
    const int leading = std::countr_zero(word ^ 0x3030303030303030u) / 8;
    word >>= 8 * leading;
    digits = 8 - leading;
  }
  // The nine digits left-aligned in `first` and `rest`.
  const char first = top != 0 ? static_cast<char>('0' + top) : static_cast<char>(word);
  const std::uint64_t rest = top != 0 ? word : word >> 8;
  const std::uint64_t in_rest = digits == 9 ? ~std::uint64_t{0} : (std::uint64_t{1} << (8 * (digits - 1))) - 1;
  const std::uint64_t zero_bytes = (rest ^ 0x3030303030303030u) & in_rest;
  const int n = zero_bytes == 0 ? 1 : 9 - std::countl_zero(zero_bytes) / 8;
  const int point = d.exponent + digits;  // digits before the decimal point
  if (point > 0 && point <= 16) {
    if (n <= point) {
      *p = first;
      store8(p + 1, rest);
      p += n;
      std::memset(p, '0', 16);
      p += point - n;
      std::memcpy(p, ".0", 2);
      return p + 2;
    }
    // Digits 0..7 in one word; those from `point` on (point is 1..8) in another.
    const std::uint64_t head = static_cast<unsigned char>(first) | (rest << 8);
    const std::uint64_t tail = (head >> (8 * point - 1) >> 1) | ((rest >> 56) << (8 * (8 - point)));
    store8(p, head);
    p[point] = '.';
    store8(p + point + 1, tail);
    return p + n + 1;
  }
  if (point > -5 && point <= 0) {
    std::memcpy(p, "0.000000", 8);
    p += 2 - point;
    *p = first;
    store8(p + 1, rest);
    return p + n;
  }
  *p++ = first;
  if (n > 1) {
    *p++ = '.';
    store8(p, rest);
    p += n - 1;
  }
  *p++ = 'e';
  int e = point - 1;
  if (e < 0) {
    *p++ = '-';
    e = -e;
  }
  if (e >= 10) {
    *p++ = static_cast<char>('0' + e / 10);
    e %= 10;
  }
  *p++ = static_cast<char>('0' + e);
  return p;
}

}  // namespace dadid::json
