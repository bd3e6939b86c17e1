// Any bytes given to the WAV reader give samples or an error value, under
// the strict rules and under those of sound files for a mix.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <span>

#include "krn/audio/wav.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto bytes = std::as_bytes(std::span(data, size));
  auto wav = krn::audio::parse_wav(bytes);
  if (wav) {
    const std::uint32_t width = wav->header.bits_per_sample / 8;
    if (wav->samples.size() != wav->header.data_bytes / width) __builtin_trap();
  }

  bool limit_broken = false;
  const krn::audio::ReadRules sound{.data_to_file_end = true, .float_limit = 1000.0f, .limit_broken = &limit_broken};
  auto lenient = krn::audio::parse_wav(bytes, sound);
  if (lenient) {
    const krn::audio::WavHeader& header = lenient->header;
    const std::uint32_t width = header.bits_per_sample / 8;
    if (limit_broken || lenient->samples.size() != header.data_bytes / width) __builtin_trap();
    // Whatever the header claimed, no more whole samples than the input holds.
    if (header.data_bytes / width * width > size) __builtin_trap();
    for (float x : lenient->samples)
      if (!(std::fabs(x) <= 1000.0f)) __builtin_trap();
  }
  // A file the strict rules read is read the same under the lenient ones,
  // unless a sample is beyond the limit.
  if (wav && !limit_broken && (!lenient || lenient->samples.size() != wav->samples.size())) __builtin_trap();
  return 0;
}
