// Checks the text of every finite non-negative Single against a reference that expands the exact
// binary value into decimal digits one at a time and rounds the first eight by hand. Negative
// values differ only in their sign character, which the unit tests cover. Run by hand; it uses
// every core and takes a minute or two.
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "services/single_format.hpp"

namespace {

__extension__ typedef unsigned __int128 UInt128;

// A 192-bit fraction numerator f / 2^k, k <= 149, and its decimal digits taken by f × 10.
struct Fraction {
  std::array<std::uint64_t, 3> limbs{};
  int k = 0;

  void timesTen() {
    UInt128 carry = 0;
    for (auto& limb : limbs) {
      const UInt128 t = static_cast<UInt128>(limb) * 10 + carry;
      limb = static_cast<std::uint64_t>(t);
      carry = t >> 64;
    }
  }
  // The integer part (the bits at k and above), removed from the fraction.
  unsigned takeWhole() {
    const int limb = k / 64;
    const int bit = k % 64;
    UInt128 above = static_cast<UInt128>(limbs[static_cast<std::size_t>(limb)]) >> bit;
    if (limb + 1 < 3)
      above |= static_cast<UInt128>(limbs[static_cast<std::size_t>(limb) + 1]) << (64 - bit);
    limbs[static_cast<std::size_t>(limb)] &= bit == 0 ? 0 : (~std::uint64_t{0} >> (64 - bit));
    for (std::size_t i = static_cast<std::size_t>(limb) + 1; i < 3; ++i)
      limbs[i] = 0;
    return static_cast<unsigned>(above);
  }
  bool isZero() const { return (limbs[0] | limbs[1] | limbs[2]) == 0; }
};

std::string decimalOf(UInt128 n) {
  std::string digits;
  do {
    digits.insert(digits.begin(), static_cast<char>('0' + static_cast<int>(n % 10)));
    n /= 10;
  } while (n != 0);
  return digits;
}

// The reference text of a positive finite Single.
std::string referenceText(std::uint32_t bits) {
  if (bits == 0) return " 0";
  const std::uint32_t field = bits >> 23;
  const std::uint32_t m = (bits & 0x7FFFFF) | (field != 0 ? 0x800000u : 0u);
  const int e = field != 0 ? static_cast<int>(field) - 150 : -149;

  // The first eight significant digits and the count of digits before the point, `point`, so
  // that the value is 0.d1d2d3... × 10^point.
  std::string digits;
  int point = 0;
  if (e >= 0) {
    digits = decimalOf(static_cast<UInt128>(m) << e);
    point = static_cast<int>(digits.size());
  } else {
    Fraction f;
    f.k = -e;
    const std::uint64_t whole = f.k >= 64 ? 0 : std::uint64_t{m} >> f.k;
    f.limbs[0] = f.k >= 64 ? m : m & ((std::uint64_t{1} << f.k) - 1);
    if (whole != 0) {
      digits = decimalOf(whole);
      point = static_cast<int>(digits.size());
    }
    while (digits.size() < 8 && !f.isZero()) {
      f.timesTen();
      const unsigned d = f.takeWhole();
      if (digits.empty() && d == 0) {
        --point;
        continue;
      }
      digits.push_back(static_cast<char>('0' + d));
    }
  }
  digits.resize(std::max<std::size_t>(digits.size(), 8), '0');

  // Half up on the eighth digit, by hand on the digit string.
  std::string seven = digits.substr(0, 7);
  if (digits[7] >= '5') {
    int i = 6;
    while (i >= 0 && seven[static_cast<std::size_t>(i)] == '9')
      seven[static_cast<std::size_t>(i--)] = '0';
    if (i < 0) {
      seven = "1000000";
      ++point;
    } else {
      ++seven[static_cast<std::size_t>(i)];
    }
  }
  while (seven.size() > 1 && seven.back() == '0')
    seven.pop_back();

  const int length = static_cast<int>(seven.size());
  const int n = point - length;  // value = seven × 10^n
  std::string text = " ";
  if (n >= -7 && n <= 7 && point <= 7) {
    if (point <= 0) {
      text.append(1, '.').append(static_cast<std::size_t>(-point), '0').append(seven);
    } else if (point < length) {
      text.append(seven, 0, static_cast<std::size_t>(point)).append(1, '.');
      text.append(seven, static_cast<std::size_t>(point));
    } else {
      text.append(seven).append(static_cast<std::size_t>(point - length), '0');
    }
  } else {
    const int x = point - 1;
    text.append(seven, 0, 1);
    if (length > 1) text.append(1, '.').append(seven, 1);
    char exponent[16];
    std::snprintf(exponent, sizeof exponent, "E%c%02d", x < 0 ? '-' : '+', x < 0 ? -x : x);
    text.append(exponent);
  }
  return text;
}

}  // namespace

int main() {
  constexpr std::uint64_t kLastFinite = 0x7F7FFFFF;
  const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  std::atomic<std::uint64_t> differences{0};
  std::atomic<std::uint64_t> nextBlock{0};
  std::mutex printing;
  constexpr std::uint64_t kBlock = 1 << 16;

  const auto started = std::chrono::steady_clock::now();
  std::vector<std::thread> workers;
  for (unsigned c = 0; c < cores; ++c) {
    workers.emplace_back([&] {
      char text[16];
      for (;;) {
        const std::uint64_t first = nextBlock.fetch_add(kBlock);
        if (first > kLastFinite) return;
        const std::uint64_t last = std::min(first + kBlock - 1, kLastFinite);
        for (std::uint64_t bits = first; bits <= last; ++bits) {
          const auto length =
              quib::formatSingleText(quib::Single{static_cast<std::uint32_t>(bits)}, text);
          const std::string expected = referenceText(static_cast<std::uint32_t>(bits));
          if (expected != std::string_view(text, length)) {
            if (differences.fetch_add(1) < 20) {
              std::lock_guard lock(printing);
              std::printf("%08llX: got \"%.*s\", expected \"%s\"\n",
                          static_cast<unsigned long long>(bits), static_cast<int>(length), text,
                          expected.c_str());
            }
          }
        }
      }
    });
  }
  for (auto& w : workers)
    w.join();
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  std::printf(
      "checked %llu Singles (00000000h..7F7FFFFFh) on %u threads in %.1f s: %llu differences\n",
      static_cast<unsigned long long>(kLastFinite + 1), cores, seconds,
      static_cast<unsigned long long>(differences.load()));
  return differences.load() == 0 ? 0 : 1;
}
