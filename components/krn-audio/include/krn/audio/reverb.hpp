#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <span>
#include <unordered_map>
#include <vector>

#include "krn/audio/budget_cache.hpp"
#include "krn/audio/built_once.hpp"
#include "krn/audio/wav.hpp"

// Late reverberation: one cached stereo impulse response per room, mixed into
// a line's frames by FFT convolution; and the biquad shared with the early
// reflections.
namespace krn::audio {

struct BiquadCoeffs {
  double b0 = 1.0, b1 = 0.0, b2 = 0.0, a1 = 0.0, a2 = 0.0;  // already divided by a0
};

// The audio-EQ-cookbook low-pass with Q = 1/sqrt(2).
BiquadCoeffs lowpass_coeffs(double cutoff_hz, double sample_rate);

// Transposed direct form II, one sample at a time.
class Biquad {
 public:
  explicit Biquad(const BiquadCoeffs& coeffs) : c_(coeffs) {}

  double step(double x) {
    const double y = c_.b0 * x + z1_;
    z1_ = c_.b1 * x - c_.a1 * y + z2_;
    z2_ = c_.b2 * x - c_.a2 * y;
    return y;
  }

 private:
  BiquadCoeffs c_;
  double z1_ = 0.0;
  double z2_ = 0.0;
};

// The whole input through a Biquad from a zero state.
std::vector<double> biquad_filter(std::span<const double> input, const BiquadCoeffs& coeffs);

using NoiseGenerator = std::mt19937_64;

// n standard-normal values drawn in sequence from the generator.
std::vector<double> gaussian_noise(NoiseGenerator& generator, std::size_t n);

// A copy of one channel (0 left, 1 right) of the frames.
std::vector<float> channel_samples(std::span<const Frame> frames, std::size_t channel);

// rt60 rounded to 0.1 ms and the pre-delay in samples. Keys compare by the
// bits of rt60, so every NaN is one key.
struct ImpulseKey {
  double rt60 = 0.0;
  std::size_t pre_delay = 0;

  ImpulseKey(double rt60_s, std::size_t pre_delay_samples);
  bool operator==(const ImpulseKey& other) const;
};

struct ImpulseKeyHash {
  std::size_t operator()(const ImpulseKey& key) const;
};

struct ImpulseResponse {
  std::vector<float> left;
  std::vector<float> right;
};

class Reverb {
 public:
  explicit Reverb(std::uint32_t sample_rate);
  ~Reverb();
  Reverb(const Reverb&) = delete;
  Reverb& operator=(const Reverb&) = delete;

  // Builds the response for the key of rt60 and pre_delay unless the cache
  // holds it; concurrent requests for one key build it once.
  void ensure_impulse_response(double rt60, std::size_t pre_delay);

  // Mixes the cached response into the frames; leaves them alone when the wet
  // level is not above 0 or the response was never built. Lines convolve at
  // the same time: the response and its transforms never change once built.
  void apply(std::span<Frame> frames, double rt60, std::size_t pre_delay, double wet_amount, double reflectivity,
             double distance, double wet_distance_slope);

  // A copy of the cached response, if any.
  std::optional<ImpulseResponse> cached(double rt60, std::size_t pre_delay) const;
  std::size_t cache_size() const;

 private:
  struct Spectrum;  // one channel's forward transform at one transform size
  // A response channel, by the address of its samples, at a transform size.
  struct SpectrumKey {
    const void* channel = nullptr;
    std::size_t size = 0;
    auto operator<=>(const SpectrumKey&) const = default;
  };

  // Found or inserted under the cache lock; the response keeps its address.
  BuiltOnce<ImpulseResponse>& entry_for(const ImpulseKey& key);
  const BuiltOnce<ImpulseResponse>* find(const ImpulseKey& key) const;
  std::shared_ptr<const Spectrum> spectrum(std::span<const float> response, std::size_t size);

  // Held only to look a response up or insert one, never while building or
  // convolving.
  mutable std::mutex mutex_;
  std::unordered_map<ImpulseKey, BuiltOnce<ImpulseResponse>, ImpulseKeyHash> ir_cache_;
  std::uint32_t sample_rate_;
  // The responses stay for the project; their transforms only while they
  // fit, as lines of many rooms and lengths would make many.
  BudgetCache<SpectrumKey, Spectrum> spectra_;
};

}  // namespace krn::audio
