// Number texts exactly as Go's strconv and fmt write them, for output our Go
// peers and users compare byte for byte. All functions are pure and
// thread-safe.
#pragma once

#include <cstdint>
#include <string>

namespace base {

// Go's strconv.FormatFloat: fmt is 'e', 'E', 'f', 'g' or 'G'; prec is the
// number of digits (after the point for 'e' and 'f', significant for 'g'), or
// -1 for the shortest text that reads back as the same value; bit_size 32
// formats v as a float32. NaN and infinities are "NaN", "+Inf", "-Inf".
std::string FormatFloat(double v, char fmt, int prec, int bit_size);
// FormatFloat appended to dst.
void AppendFloat(std::string& dst, double v, char fmt, int prec, int bit_size);

// Go's fmt %v of a float64 (bit_size 64) or float32 (bit_size 32): the
// shortest %g, in exponent form when the decimal exponent is below -4 or at
// least 6 (1e+06, 1e-05, 123456.7 stays plain only below 1e6).
std::string FormatFloatV(double v, int bit_size = 64);

// Go's strconv.Itoa / FormatInt / FormatUint (base 2 to 36, lower-case digits).
std::string Itoa(int64_t i);
std::string FormatInt(int64_t i, int base = 10);
std::string FormatUint(uint64_t u, int base = 10);

}  // namespace base
