// Number parsing and Single formatting side by side with the C and C++ library conversions, on
// the same mix of short and long texts and the same Singles.
#include <benchmark/benchmark.h>

#include <bit>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "services/number_parsing.hpp"
#include "services/single_format.hpp"
#include "tests/support/run_harness.hpp"

namespace {

using quib::CallSite;

constexpr CallSite kSite{0x0100};

// Amount texts, typical eighth lines and some long ones.
const std::vector<std::string>& texts() {
  // Built on the first call and shared by the parsing benchmarks, so they time the same 22 texts.
  // The leading "+" and blanks are part of the mix, and a reader that does not accept them must
  // skip them itself.
  static const std::vector<std::string> all = {"+10",
                                               "-5",
                                               "100",
                                               "25",
                                               "1244",
                                               "12.5",
                                               "0.1",
                                               "99.95",
                                               "-25",
                                               "1234.5678",
                                               ".822158",
                                               "3.4028235E38",
                                               "1E-45",
                                               "123456.7",
                                               "-3.25E2",
                                               "0.0001234",
                                               "12345678901234567890",
                                               "1.7976931348623157E308",
                                               "2.2250738585072014E-308",
                                               "3.14159265358979323846264338327950288",
                                               "  -0.000000123456789012345678E-5",
                                               "987654321.123456789"};
  return all;
}

const std::vector<quib::Single>& singles() {
  static const std::vector<quib::Single> all = [] {
    std::vector<quib::Single> values;
    // A Single is made from its raw bits, so each float is reinterpreted, not converted: 35.0f
    // becomes 420C0000h, and 1.401298e-45f, the smallest subnormal, becomes 1.
    for (const float f :
         {35.0f, -25.0f, 1244.0f, 12.5f, 0.1f, 99.95f, 123.456f, 123456.7f, 16777216.0f, 1e-10f,
          3.4028235e38f, 1.401298e-45f, 0.001234567f, 1234567.5f, 0.3333333f, 1e20f}) {
      values.push_back({std::bit_cast<std::uint32_t>(f)});
    }
    return values;
  }();
  return all;
}

void BM_parseNumber(benchmark::State& state) {
  quib::test::RunHarness h;
  // The texts are held in variables because parseNumber releases a temporary it is given; a
  // variable can be parsed again in every pass. Filling them before the loop keeps that cost out
  // of the timing.
  std::vector<quib::StringVariable> held;
  for (const auto& t : texts()) {
    held.push_back(h.run.strings.newVariable());
    quib::assignString(h.run, kSite, quib::makeTemporary(h.run, t), held.back());
  }
  for (auto _ : state) {
    for (const auto& v : held) {
      benchmark::DoNotOptimize(quib::parseNumber(h.run, kSite, h.run.strings.value(v)));
    }
  }
  // One iteration parses the whole list, so the item count is iterations times 22, which gives a
  // rate per text. The other benchmarks count the same way.
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(held.size()));
}

// The same reading without the string space: what the copy and its release cost is the
// difference from BM_parseNumber.
void BM_readNumber(benchmark::State& state) {
  for (auto _ : state) {
    for (const auto& t : texts()) {
      benchmark::DoNotOptimize(
          quib::readNumber({reinterpret_cast<const std::uint8_t*>(t.data()), t.size()}));
    }
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(texts().size()));
}

// strtod needs the terminating NUL that c_str() supplies, and it passes over leading blanks and a
// "+" by itself.
void BM_strtod(benchmark::State& state) {
  for (auto _ : state) {
    for (const auto& t : texts())
      benchmark::DoNotOptimize(std::strtod(t.c_str(), nullptr));
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(texts().size()));
}

void BM_fromChars(benchmark::State& state) {
  for (auto _ : state) {
    for (const auto& t : texts()) {
      double value = 0;
      const char* first = t.data();
      // from_chars accepts neither leading blanks nor a "+", so without this skip "+10" would fail
      // at its first character and time almost nothing. A "-" is accepted and stays. The skip is
      // part of the measured time.
      while (*first == ' ' || *first == '+')
        ++first;
      std::from_chars(first, t.data() + t.size(), value);
      benchmark::DoNotOptimize(value);
    }
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(texts().size()));
}

void BM_formatSingle(benchmark::State& state) {
  quib::test::RunHarness h;
  for (auto _ : state) {
    for (const auto s : singles()) {
      const quib::StringValue text = quib::formatSingle(h.run, kSite, s);
      benchmark::DoNotOptimize(text);
      // Each result is a temporary in the string space. Without the release they would pile up
      // over the iterations until the space ran out, so the time measured covers formatting and
      // release together.
      quib::releaseTemporary(h.run, text);
    }
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(singles().size()));
}

// Seven significant digits: 1234567.5f comes out as 1234568. The float is widened to double, which
// changes no value, as a variadic call would do anyway.
void BM_snprintf7G(benchmark::State& state) {
  char text[32];
  for (auto _ : state) {
    for (const auto s : singles()) {
      benchmark::DoNotOptimize(std::snprintf(text, sizeof text, "%.7G",
                                             static_cast<double>(std::bit_cast<float>(s.bits))));
    }
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(singles().size()));
}

// to_chars writes the shortest digits that read back as the same float, not a fixed seven:
// 1234567.5f keeps all eight. It adds no terminating NUL, so the buffer is not a C string
// afterwards.
void BM_toChars(benchmark::State& state) {
  char text[32];
  for (auto _ : state) {
    for (const auto s : singles()) {
      benchmark::DoNotOptimize(
          std::to_chars(text, text + sizeof text, std::bit_cast<float>(s.bits)));
    }
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(singles().size()));
}

BENCHMARK(BM_parseNumber);
BENCHMARK(BM_readNumber);
BENCHMARK(BM_strtod);
BENCHMARK(BM_fromChars);
BENCHMARK(BM_formatSingle);
BENCHMARK(BM_snprintf7G);
BENCHMARK(BM_toChars);

}  // namespace

// Expands to main, so it has to stand outside the unnamed namespace.
BENCHMARK_MAIN();
