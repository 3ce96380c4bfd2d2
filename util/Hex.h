// Hexadecimal text to bytes, for the lines of a module image.
#pragma once

#include <cstdint>

// Converts the first digits characters of text, two digits a byte; an odd count makes the first digit a
// byte of its own ("ABC" gives 0x0A 0xBC). Only hexadecimal digits are accepted: no white space, sign
// or "0x", and nothing past digits is read (a terminator within the count is a bad digit). Returns the
// byte count, or -1 when out is too small (nothing written) or a digit is bad (the bytes before it are
// written).
int HexToBytes(const char* text, uint32_t digits, uint8_t* out, uint32_t outSize);
