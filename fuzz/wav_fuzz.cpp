// Any bytes given to the WAV reader give samples or an error value.
#include <cstddef>
#include <cstdint>
#include <span>

#include "krn/audio/wav.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto wav = krn::audio::parse_wav(std::as_bytes(std::span(data, size)));
  if (wav) {
    const std::uint32_t width = wav->header.bits_per_sample / 8;
    if (wav->samples.size() != wav->header.data_bytes / width) __builtin_trap();
  }
  return 0;
}
