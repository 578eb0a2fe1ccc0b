// The powers of ten by which the parser scales a 19-digit mantissa: each entry is the number with
// a 64-bit significand nearest to its power (the positive ones up to 10^24 are exact). A decimal
// exponent e is applied as up to three factors, one from each group, chosen by the octal digits
// of |e|: 10^(g1), 10^(8·g2), 10^(64·g3).
#pragma once

#include <array>

#include "host/arithmetic/extended.hpp"

namespace quib {

struct PowerOfTen {
  int power;
  host::Extended value;
};

namespace powers {
inline constexpr std::array<PowerOfTen, 7> kGroup1Positive{{
    {1, {0xA000000000000000ull, -60}},
    {2, {0xC800000000000000ull, -57}},
    {3, {0xFA00000000000000ull, -54}},
    {4, {0x9C40000000000000ull, -50}},
    {5, {0xC350000000000000ull, -47}},
    {6, {0xF424000000000000ull, -44}},
    {7, {0x9896800000000000ull, -40}},
}};
inline constexpr std::array<PowerOfTen, 7> kGroup1Negative{{
    {-1, {0xCCCCCCCCCCCCCCCDull, -67}},
    {-2, {0xA3D70A3D70A3D70Aull, -70}},
    {-3, {0x83126E978D4FDF3Bull, -73}},
    {-4, {0xD1B71758E219652Cull, -77}},
    {-5, {0xA7C5AC471B478423ull, -80}},
    {-6, {0x8637BD05AF6C69B6ull, -83}},
    {-7, {0xD6BF94D5E57A42BCull, -87}},
}};
inline constexpr std::array<PowerOfTen, 7> kGroup2Positive{{
    {8, {0xBEBC200000000000ull, -37}},
    {16, {0x8E1BC9BF04000000ull, -10}},
    {24, {0xD3C21BCECCEDA100ull, 16}},
    {32, {0x9DC5ADA82B70B59Eull, 43}},
    {40, {0xEB194F8E1AE525FDull, 69}},
    {48, {0xAF298D050E4395D7ull, 96}},
    {56, {0x82818F1281ED44A0ull, 123}},
}};
inline constexpr std::array<PowerOfTen, 7> kGroup2Negative{{
    {-8, {0xABCC77118461CEFDull, -90}},
    {-16, {0xE69594BEC44DE15Bull, -117}},
    {-24, {0x9ABE14CD44753B53ull, -143}},
    {-32, {0xCFB11EAD453994BAull, -170}},
    {-40, {0x8B61313BBABCE2C6ull, -196}},
    {-48, {0xBB127C53B17EC159ull, -223}},
    {-56, {0xFB158592BE068D2Full, -250}},
}};
inline constexpr std::array<PowerOfTen, 4> kGroup3Positive{{
    {64, {0xC2781F49FFCFA6D5ull, 149}},
    {128, {0x93BA47C980E98CE0ull, 362}},
    {192, {0xE070F78D3927556Bull, 574}},
    {256, {0xAA7EEBFB9DF9DE8Eull, 787}},
}};
inline constexpr std::array<PowerOfTen, 5> kGroup3Negative{{
    {-64, {0xA87FEA27A539E9A5ull, -276}},
    {-128, {0xDDD0467C64BCE4A1ull, -489}},
    {-192, {0x91FF83775423CC06ull, -701}},
    {-256, {0xC0314325637A193Aull, -914}},
    {-320, {0xFD00B897478238D1ull, -1127}},
}};
}  // namespace powers

}  // namespace quib
