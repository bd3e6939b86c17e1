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
#include "saturate.hpp"

namespace krn::audio {
namespace {

constexpr double kLowpassHz = 1800.0;

// FFTW's planner is not thread-safe; every plan is made and destroyed under it.
std::mutex& planner_mutex() {
  static std::mutex mutex;
  return mutex;
}

struct FftwFree {
  void operator()(void* p) const { fftwf_free(p); }
};

class Plan {
 public:
  explicit Plan(fftwf_plan plan) : plan_(plan) {
    if (plan_ == nullptr) throw std::runtime_error("FFTW could not plan the transform");
  }
  ~Plan() {
    std::lock_guard lock(planner_mutex());
    fftwf_destroy_plan(plan_);
  }
  Plan(const Plan&) = delete;
  Plan& operator=(const Plan&) = delete;
  void run() const { fftwf_execute(plan_); }

 private:
  fftwf_plan plan_;
};

float peak_of(const float* values, std::size_t n, float floor) {
  float peak = floor;
  for (std::size_t i = 0; i < n; ++i) {
    float a = std::abs(values[i]);
    if (a > peak) peak = a;  // NaN never compares greater
  }
  return peak;
}

// Linear convolution of dry and h, cut to dry's length, into out.
void convolve(std::span<const float> dry, std::span<const float> h, std::vector<float>& out) {
  const std::size_t k = dry.size();
  const std::size_t m = h.size();
  out.assign(k, 0.0f);
  if (m == 0) return;  // no response: the wet signal is silence
  const std::size_t length = k + m - 1;
  const std::size_t n = length < 2 ? 1 : std::bit_ceil(length);
  const std::size_t bins = n / 2 + 1;
  if (n > static_cast<std::size_t>(std::numeric_limits<int>::max())) throw std::bad_alloc();

  std::unique_ptr<float, FftwFree> x(fftwf_alloc_real(n));
  std::unique_ptr<float, FftwFree> g(fftwf_alloc_real(n));
  std::unique_ptr<fftwf_complex, FftwFree> xs(fftwf_alloc_complex(bins));
  std::unique_ptr<fftwf_complex, FftwFree> gs(fftwf_alloc_complex(bins));
  if (!x || !g || !xs || !gs) throw std::bad_alloc();

  std::optional<Plan> forward_x, forward_g, inverse;
  {
    std::lock_guard lock(planner_mutex());
    const int size = static_cast<int>(n);
    forward_x.emplace(fftwf_plan_dft_r2c_1d(size, x.get(), xs.get(), FFTW_ESTIMATE));
    forward_g.emplace(fftwf_plan_dft_r2c_1d(size, g.get(), gs.get(), FFTW_ESTIMATE));
    inverse.emplace(fftwf_plan_dft_c2r_1d(size, xs.get(), x.get(), FFTW_ESTIMATE));
  }
  std::copy(dry.begin(), dry.end(), x.get());
  std::fill(x.get() + k, x.get() + n, 0.0f);
  std::copy(h.begin(), h.end(), g.get());
  std::fill(g.get() + m, g.get() + n, 0.0f);
  forward_x->run();
  forward_g->run();
  for (std::size_t i = 0; i < bins; ++i) {
    const float re = xs.get()[i][0] * gs.get()[i][0] - xs.get()[i][1] * gs.get()[i][1];
    const float im = xs.get()[i][0] * gs.get()[i][1] + xs.get()[i][1] * gs.get()[i][0];
    xs.get()[i][0] = re;
    xs.get()[i][1] = im;
  }
  inverse->run();
  const float inv_n = 1.0f / static_cast<float>(n);
  for (std::size_t i = 0; i < k; ++i) out[i] = x.get()[i] * inv_n;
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
  return std::bit_cast<std::uint64_t>(rt60) == std::bit_cast<std::uint64_t>(other.rt60) &&
         pre_delay == other.pre_delay;
}

std::size_t ImpulseKeyHash::operator()(const ImpulseKey& key) const {
  const auto bits = std::bit_cast<std::uint64_t>(key.rt60);
  return std::hash<std::uint64_t>{}(bits) ^ (std::hash<std::size_t>{}(key.pre_delay) * 31);
}

void Reverb::ensure_impulse_response(double rt60, std::size_t pre_delay) {
  const ImpulseKey key(rt60, pre_delay);
  std::lock_guard lock(mutex_);
  if (ir_cache_.contains(key)) return;

  const double rate = static_cast<double>(sample_rate_);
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
  ir_cache_.emplace(key, std::move(response));
  log::debug("krn_audio::reverb", "impulse response built: rt60={} pre_delay={} samples={}",
             f64_text(key.rt60), pre_delay, n);
}

void Reverb::apply(std::span<Frame> frames, double rt60, std::size_t pre_delay, double wet_amount,
                   double reflectivity, double distance, double wet_distance_slope) {
  const auto wet = static_cast<float>(
      std::min((distance * wet_distance_slope + 1.0) * (wet_amount * reflectivity), 0.9));
  if (!(wet > 0.0f) || frames.empty()) return;

  const ImpulseKey key(rt60, pre_delay);
  std::lock_guard lock(mutex_);
  auto found = ir_cache_.find(key);
  if (found == ir_cache_.end()) return;

  std::vector<float> wet_signal;
  for (std::size_t c = 0; c < 2; ++c) {
    const std::vector<float> dry = channel_samples(frames, c);
    const std::vector<float>& h = c == 0 ? found->second.left : found->second.right;
    convolve(dry, h, wet_signal);
    const float dry_peak = peak_of(dry.data(), dry.size(), 0.0f);
    const float wet_peak = peak_of(wet_signal.data(), wet_signal.size(), 1e-6f);
    const float scale = dry_peak > 0.0f ? dry_peak * 0.4f / wet_peak : 0.0f;
    for (std::size_t i = 0; i < frames.size(); ++i) {
      frames[i][c] = (wet_signal[i] * scale) * wet + frames[i][c] * (1.0f - wet);
    }
  }
}

std::optional<ImpulseResponse> Reverb::cached(double rt60, std::size_t pre_delay) const {
  std::lock_guard lock(mutex_);
  auto found = ir_cache_.find(ImpulseKey(rt60, pre_delay));
  if (found == ir_cache_.end()) return std::nullopt;
  return found->second;
}

std::size_t Reverb::cache_size() const {
  std::lock_guard lock(mutex_);
  return ir_cache_.size();
}

}  // namespace krn::audio
