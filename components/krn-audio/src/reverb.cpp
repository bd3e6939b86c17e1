#include "krn/audio/reverb.hpp"

#include <fftw3.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <new>
#include <numbers>
#include <optional>
#include <stdexcept>

#include "krn/core/log.hpp"
#include "krn/core/number.hpp"
#include "krn/platform/zeroed_memory.hpp"
#include "saturate.hpp"

namespace krn::audio {
namespace {

constexpr double kLowpassHz = 1800.0;

// Transform buffers up to this size stay with their worker between lines.
constexpr std::size_t kKeptScratchSize = std::size_t{1} << 20;

// What the response transforms of one project may keep: those of a few
// dozen rooms at the common line lengths.
constexpr std::size_t kSpectrumBudgetBytes = std::size_t{64} << 20;

// FFTW's planner is not thread-safe: every plan is made under this lock.
std::mutex& planner_mutex() {
  static std::mutex mutex;
  return mutex;
}

struct FftwFree {
  void operator()(void* p) const { fftwf_free(p); }
};
template <class T>
using FftwArray = std::unique_ptr<T[], FftwFree>;

// From FFTW's allocator, so every buffer has the alignment the plans were
// made for: a plan runs on other arrays only when their alignment matches.
template <class T>
FftwArray<T> fftw_array(std::size_t count) {
  FftwArray<T> array(static_cast<T*>(fftwf_malloc(sizeof(T) * count)));
  if (!array) throw std::bad_alloc();
  return array;
}

struct Plans {
  fftwf_plan forward;  // real to complex
  fftwf_plan inverse;  // complex to real, out of place
};

// The plans of one transform size, made once and then run on any buffers
// through the new-array interface, which is thread-safe. They live as long
// as the process, so that no worker can outlive them.
const Plans& plans_for(std::size_t n) {
  static auto* plans = new std::map<std::size_t, Plans>();
  std::lock_guard lock(planner_mutex());
  if (auto found = plans->find(n); found != plans->end()) return found->second;
  auto real = fftw_array<float>(n);
  auto bins = fftw_array<fftwf_complex>(n / 2 + 1);
  const int size = static_cast<int>(n);
  Plans made{fftwf_plan_dft_r2c_1d(size, real.get(), bins.get(), FFTW_ESTIMATE),
             fftwf_plan_dft_c2r_1d(size, bins.get(), real.get(), FFTW_ESTIMATE)};
  if (made.forward == nullptr || made.inverse == nullptr) {
    if (made.forward != nullptr) fftwf_destroy_plan(made.forward);
    if (made.inverse != nullptr) fftwf_destroy_plan(made.inverse);
    throw std::runtime_error("FFTW could not plan the transform");
  }
  return plans->emplace(n, made).first->second;
}

// One worker's transform buffers, reused from line to line; large ones are
// given back after each use, so that a long line does not pin its memory.
class Scratch {
 public:
  void reserve(std::size_t n) {
    if (n <= capacity_) return;
    release();
    real_ = fftw_array<float>(n);
    bins_ = fftw_array<fftwf_complex>(n / 2 + 1);
    capacity_ = n;
  }
  void trim() {
    if (capacity_ > kKeptScratchSize) release();
  }
  float* real() const { return real_.get(); }
  fftwf_complex* bins() const { return bins_.get(); }

 private:
  void release() {
    real_.reset();
    bins_.reset();
    capacity_ = 0;
  }

  FftwArray<float> real_;
  FftwArray<fftwf_complex> bins_;
  std::size_t capacity_ = 0;
};

thread_local Scratch scratch;

float peak_of(const float* values, std::size_t n, float floor) {
  float peak = floor;
  for (std::size_t i = 0; i < n; ++i) {
    float a = std::abs(values[i]);
    if (a > peak) peak = a;  // NaN never compares greater
  }
  return peak;
}

float channel_peak(std::span<const Frame> frames, std::size_t c) {
  float peak = 0.0f;
  for (const Frame& frame : frames) {
    const float a = std::abs(frame[c]);
    if (a > peak) peak = a;  // NaN never compares greater
  }
  return peak;
}

// The transform size of a linear convolution of k and m samples.
std::size_t transform_size(std::size_t k, std::size_t m) {
  const std::size_t length = k + m - 1;
  const std::size_t n = length < 2 ? 1 : std::bit_ceil(length);
  if (n > static_cast<std::size_t>(std::numeric_limits<int>::max())) throw std::bad_alloc();
  return n;
}

// Mixes the linear convolution of channel c with a response, cut to the
// frames' length, into that channel; g is the response's n-point transform.
void mix_convolution(std::span<Frame> frames, std::size_t c, const fftwf_complex* g, std::size_t n, float wet) {
  const std::size_t k = frames.size();
  const std::size_t bins = n / 2 + 1;
  scratch.reserve(n);
  float* x = scratch.real();
  fftwf_complex* xs = scratch.bins();
  for (std::size_t i = 0; i < k; ++i) x[i] = frames[i][c];
  std::fill(x + k, x + n, 0.0f);
  const Plans& plans = plans_for(n);
  fftwf_execute_dft_r2c(plans.forward, x, xs);
  for (std::size_t i = 0; i < bins; ++i) {
    const float re = xs[i][0] * g[i][0] - xs[i][1] * g[i][1];
    const float im = xs[i][0] * g[i][1] + xs[i][1] * g[i][0];
    xs[i][0] = re;
    xs[i][1] = im;
  }
  fftwf_execute_dft_c2r(plans.inverse, xs, x);
  const float inv_n = 1.0f / static_cast<float>(n);
  for (std::size_t i = 0; i < k; ++i) x[i] *= inv_n;
  const float wet_peak = peak_of(x, k, 1e-6f);
  // Taken only now, so that it is not held across the transforms' calls.
  const float dry_peak = channel_peak(frames, c);
  const float scale = dry_peak > 0.0f ? dry_peak * 0.4f / wet_peak : 0.0f;
  for (std::size_t i = 0; i < k; ++i) {
    frames[i][c] = (x[i] * scale) * wet + frames[i][c] * (1.0f - wet);
  }
}

ImpulseResponse build_response(const ImpulseKey& key, double rt60, std::size_t pre_delay, std::uint32_t sample_rate) {
  const double rate = static_cast<double>(sample_rate);
  const std::size_t n = saturating_count(rt60 * rate);
  const auto seed = static_cast<std::uint32_t>(saturating_count<std::uint64_t>(key.rt60 * 10000.0));
  NoiseGenerator generator(seed);
  const BiquadCoeffs coeffs = lowpass_coeffs(kLowpassHz, rate);

  std::vector<double> envelope(n);
  for (std::size_t i = 0; i < n; ++i) {
    envelope[i] = std::exp(((static_cast<double>(i) / rate) * -6.91) / rt60);
  }
  auto channel = [&] {
    const std::vector<double> filtered = biquad_filter(gaussian_noise(generator, n), coeffs);
    std::vector<float> samples(pre_delay + n, 0.0f);
    for (std::size_t i = 0; i < n; ++i) {
      samples[pre_delay + i] = static_cast<float>(filtered[i] * envelope[i]);
    }
    return samples;
  };
  ImpulseResponse response;
  response.left = channel();
  response.right = channel();
  log::debug("krn_audio::reverb", "impulse response built: rt60={} pre_delay={} samples={}", f64_text(key.rt60),
             pre_delay, n);
  return response;
}

}  // namespace

BiquadCoeffs lowpass_coeffs(double cutoff_hz, double sample_rate) {
  const double w0 = 2.0 * std::numbers::pi * cutoff_hz / sample_rate;
  const double alpha = std::sin(w0) / std::numbers::sqrt2;
  const double cos_w0 = std::cos(w0);
  const double a0 = 1.0 + alpha;
  BiquadCoeffs c;
  c.b0 = (1.0 - cos_w0) / 2.0 / a0;
  c.b1 = (1.0 - cos_w0) / a0;
  c.b2 = c.b0;
  c.a1 = -2.0 * cos_w0 / a0;
  c.a2 = (1.0 - alpha) / a0;
  return c;
}

std::vector<double> biquad_filter(std::span<const double> input, const BiquadCoeffs& c) {
  Biquad filter(c);
  std::vector<double> output;
  output.reserve(input.size());
  for (double x : input) output.push_back(filter.step(x));
  return output;
}

std::vector<double> gaussian_noise(NoiseGenerator& generator, std::size_t n) {
  std::normal_distribution<double> normal(0.0, 1.0);
  std::vector<double> values;
  values.reserve(n);
  for (std::size_t i = 0; i < n; ++i) values.push_back(normal(generator));
  return values;
}

std::vector<float> channel_samples(std::span<const Frame> frames, std::size_t channel) {
  std::vector<float> samples;
  samples.reserve(frames.size());
  for (const Frame& frame : frames) samples.push_back(frame[channel]);
  return samples;
}

ImpulseKey::ImpulseKey(double rt60_s, std::size_t pre_delay_samples)
    : rt60(std::round(rt60_s * 10000.0) / 10000.0), pre_delay(pre_delay_samples) {
  if (std::isnan(rt60)) rt60 = std::numeric_limits<double>::quiet_NaN();
}

bool ImpulseKey::operator==(const ImpulseKey& other) const {
  return std::bit_cast<std::uint64_t>(rt60) == std::bit_cast<std::uint64_t>(other.rt60) && pre_delay == other.pre_delay;
}

std::size_t ImpulseKeyHash::operator()(const ImpulseKey& key) const {
  const auto bits = std::bit_cast<std::uint64_t>(key.rt60);
  return std::hash<std::uint64_t>{}(bits) ^ (std::hash<std::size_t>{}(key.pre_delay) * 31);
}

// Straight from the system, so that a dropped transform gives its memory
// back rather than leaving it to the allocator's pools; its page alignment
// is one that the plans accept.
struct Reverb::Spectrum {
  platform::ZeroedMemory memory;
  const fftwf_complex* bins() const { return static_cast<const fftwf_complex*>(memory.data()); }
};

Reverb::Reverb(std::uint32_t sample_rate) : sample_rate_(sample_rate), spectra_(kSpectrumBudgetBytes) {}

Reverb::~Reverb() = default;

BuiltOnce<ImpulseResponse>& Reverb::entry_for(const ImpulseKey& key) {
  std::lock_guard lock(mutex_);
  return ir_cache_.try_emplace(key).first->second;
}

const BuiltOnce<ImpulseResponse>* Reverb::find(const ImpulseKey& key) const {
  std::lock_guard lock(mutex_);
  auto found = ir_cache_.find(key);
  return found == ir_cache_.end() ? nullptr : &found->second;
}

std::shared_ptr<const Reverb::Spectrum> Reverb::spectrum(std::span<const float> response, std::size_t size) {
  const std::size_t bins = size / 2 + 1;
  return spectra_.get(SpectrumKey{response.data(), size}, bins * sizeof(fftwf_complex), [&] {
    // The response zero-padded to the size, through the worker's own buffer.
    auto made = std::make_shared<Spectrum>();
    if (!made->memory.reserve(bins * sizeof(fftwf_complex))) throw std::bad_alloc();
    scratch.reserve(size);
    float* padded = scratch.real();
    std::copy(response.begin(), response.end(), padded);
    std::fill(padded + response.size(), padded + size, 0.0f);
    fftwf_execute_dft_r2c(plans_for(size).forward, padded, static_cast<fftwf_complex*>(made->memory.data()));
    return std::shared_ptr<const Spectrum>(std::move(made));
  });
}

void Reverb::ensure_impulse_response(double rt60, std::size_t pre_delay) {
  const ImpulseKey key(rt60, pre_delay);
  entry_for(key).get_or_build([&] { return build_response(key, rt60, pre_delay, sample_rate_); });
}

void Reverb::apply(std::span<Frame> frames, double rt60, std::size_t pre_delay, double wet_amount, double reflectivity,
                   double distance, double wet_distance_slope) {
  const auto wet =
      static_cast<float>(std::min((distance * wet_distance_slope + 1.0) * (wet_amount * reflectivity), 0.9));
  if (!(wet > 0.0f) || frames.empty()) return;

  const BuiltOnce<ImpulseResponse>* entry = find(ImpulseKey(rt60, pre_delay));
  if (entry == nullptr) return;
  const ImpulseResponse* response = entry->get();
  if (response == nullptr) return;

  const std::size_t k = frames.size();
  for (std::size_t c = 0; c < 2; ++c) {
    const std::vector<float>& h = c == 0 ? response->left : response->right;
    if (h.empty()) {
      // No response: the wet signal is silence.
      const float dry_peak = channel_peak(frames, c);
      const float scale = dry_peak > 0.0f ? dry_peak * 0.4f / 1e-6f : 0.0f;
      for (std::size_t i = 0; i < k; ++i) {
        frames[i][c] = (0.0f * scale) * wet + frames[i][c] * (1.0f - wet);
      }
      continue;
    }
    // Held for the whole convolution, even if the cache drops it meanwhile.
    const std::size_t n = transform_size(k, h.size());
    const std::shared_ptr<const Spectrum> held = spectrum(h, n);
    mix_convolution(frames, c, held->bins(), n, wet);
  }
  scratch.trim();
}

std::optional<ImpulseResponse> Reverb::cached(double rt60, std::size_t pre_delay) const {
  const BuiltOnce<ImpulseResponse>* entry = find(ImpulseKey(rt60, pre_delay));
  const ImpulseResponse* response = entry == nullptr ? nullptr : entry->get();
  if (response == nullptr) return std::nullopt;
  return *response;
}

// Builds in progress are not counted, and not waited for under the lock.
std::size_t Reverb::cache_size() const {
  std::lock_guard lock(mutex_);
  return static_cast<std::size_t>(
      std::count_if(ir_cache_.begin(), ir_cache_.end(), [](const auto& item) { return item.second.built(); }));
}

}  // namespace krn::audio
