/*
 * Resamples a mono float signal with soxr. convert checks the rates and sets up a one-channel
 * high-quality converter. It feeds the input in 1024-sample blocks through a shared scratch
 * buffer, drains the converter, and fixes the result to the rounded length n * to_rate /
 * from_rate. resample runs convert through without_exceptions with a memory-shortage message, so
 * failures come back in the Result.
 */
#include "krn/audio/resampler.hpp"

#include <soxr.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <string>

#include "no_exceptions.hpp"

namespace krn::audio {
namespace {

constexpr std::size_t kBlock = 1024;

using SoxrHandle = std::unique_ptr<soxr, decltype(&soxr_delete)>;

// Rounds n times the rate ratio: 1000 samples from 44100 Hz to 48000 Hz give round(1088.44) =
// 1088. A result at or past the size_t maximum saturates.
std::size_t expected_length(std::size_t n, std::uint32_t from_rate, std::uint32_t to_rate) {
  double ratio = static_cast<double>(to_rate) / static_cast<double>(from_rate);
  double length = std::round(static_cast<double>(n) * ratio);
  // The negated comparison also sends NaN to 0.
  if (!(length > 0.0)) return 0;
  if (length >= static_cast<double>(std::numeric_limits<std::size_t>::max())) {
    return std::numeric_limits<std::size_t>::max();
  }
  return static_cast<std::size_t>(length);
}

Result<std::vector<float>> convert(std::span<const float> input, std::uint32_t from_rate, std::uint32_t to_rate) {
  // Equal rates copy the input unchanged before the zero-rate check, so 0 Hz to 0 Hz succeeds.
  if (from_rate == to_rate) return std::vector<float>(input.begin(), input.end());
  if (input.empty()) return std::vector<float>{};
  if (from_rate == 0 || to_rate == 0) {
    return fail("invalid sample rate for resampling: " + std::to_string(from_rate) + " Hz to " +
                std::to_string(to_rate) + " Hz");
  }

  soxr_error_t error = nullptr;
  soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
  soxr_quality_spec_t quality = soxr_quality_spec(SOXR_HQ, 0);
  soxr_runtime_spec_t runtime = soxr_runtime_spec(1);
  SoxrHandle converter(soxr_create(from_rate, to_rate, 1, &error, &io, &quality, &runtime), &soxr_delete);
  if (error != nullptr || !converter) {
    return fail(std::string("cannot set up the resampler: ") + (error ? error : "unknown error"));
  }

  const std::size_t expected = expected_length(input.size(), from_rate, to_rate);
  // soxr compensates its own filter delay: the first output sample already
  // lines up with the first input sample. soxr_delay() reports output that is
  // still buffered inside the converter, not a lead-in to cut, so nothing is
  // trimmed from the front.
  const std::size_t delay = 0;
  const std::size_t needed = delay + expected;

  std::vector<float> output;
  output.reserve(needed + 2048);
  // Room for one block's output and whatever the converter still holds.
  const double ratio = static_cast<double>(to_rate) / static_cast<double>(from_rate);
  // At 1024 samples and ratio 2 this is 2048 + 2048 = 4096 floats.
  std::vector<float> scratch(static_cast<std::size_t>(std::ceil(kBlock * ratio)) + 2 * kBlock);

  // Repeats soxr_process until the block is consumed, appending each call's output. A call that
  // neither takes input nor gives output ends the loop. A null block with length 0 runs once and
  // asks the converter to flush.
  auto feed = [&](const float* block, std::size_t length) -> Result<std::size_t> {
    std::size_t produced = 0;
    std::size_t consumed = 0;
    do {
      std::size_t used = 0;
      std::size_t done = 0;
      soxr_error_t e = soxr_process(converter.get(), block ? block + consumed : nullptr, length - consumed, &used,
                                    scratch.data(), scratch.size(), &done);
      if (e != nullptr) return fail(std::string("resampling failed: ") + e);
      output.insert(output.end(), scratch.begin(), scratch.begin() + static_cast<long>(done));
      consumed += used;
      produced += done;
      if (used == 0 && done == 0) break;
    } while (consumed < length);
    return produced;
  };

  std::size_t whole = input.size() / kBlock * kBlock;
  for (std::size_t start = 0; start < whole; start += kBlock) {
    if (auto fed = feed(input.data() + start, kBlock); !fed) return fail(fed.error());
  }
  if (whole < input.size()) {
    if (auto fed = feed(input.data() + whole, input.size() - whole); !fed) return fail(fed.error());
  }
  // Draining stops once the expected length is reached or a flush returns nothing.
  while (output.size() < needed) {
    auto fed = feed(nullptr, 0);  // end of input: drain the converter
    if (!fed) return fail(fed.error());
    if (*fed == 0) break;
  }

  output.erase(output.begin(), output.begin() + static_cast<long>(std::min(delay, output.size())));
  // Pads with zeros or cuts, so the output is exactly expected samples long.
  output.resize(expected, 0.0f);
  return output;
}

}  // namespace

Result<std::vector<float>> resample(std::span<const float> input, std::uint32_t from_rate, std::uint32_t to_rate) {
  return without_exceptions("not enough memory to resample the signal",
                            [&] { return convert(input, from_rate, to_rate); });
}

}  // namespace krn::audio
