#include "krn/audio/reverb.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <fstream>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <numbers>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "krn/core/log.hpp"

namespace krn::audio {
namespace {

// Reverberation time from Schroeder's backward integral, fitted over -5..-35 dB.
double schroeder_rt60(const std::vector<float>& h, double rate) {
  std::vector<double> energy(h.size() + 1, 0.0);
  for (std::size_t i = h.size(); i-- > 0;) energy[i] = energy[i + 1] + double{h[i]} * h[i];
  double sx = 0, sy = 0, sxx = 0, sxy = 0, count = 0;
  for (std::size_t i = 0; i < h.size(); ++i) {
    const double db = 10 * std::log10(energy[i] / energy[0]);
    if (db > -5 || db < -35) continue;
    const double t = static_cast<double>(i) / rate;
    sx += t;
    sy += db;
    sxx += t * t;
    sxy += t * db;
    count += 1;
  }
  const double slope = (count * sxy - sx * sy) / (count * sxx - sx * sx);
  return -60.0 / slope;
}

TEST(ImpulseResponse, DecaysAtTheRequestedRate) {
  Reverb reverb(48000);
  for (double rt60 : {0.3, 1.0, 3.0}) {
    reverb.ensure_impulse_response(rt60, 0);
    auto response = reverb.cached(rt60, 0);
    ASSERT_TRUE(response);
    ASSERT_EQ(response->left.size(), static_cast<std::size_t>(rt60 * 48000));
    EXPECT_NEAR(schroeder_rt60(response->left, 48000), rt60, rt60 * 0.1) << rt60;
    EXPECT_NEAR(schroeder_rt60(response->right, 48000), rt60, rt60 * 0.1) << rt60;
  }
}

class BuildCounter : public log::Subscriber {
 public:
  void on_event(const log::Event& event) override {
    std::lock_guard lock(mutex_);
    if (event.target == "krn_audio::reverb") messages.emplace_back(event.message);
  }
  std::vector<std::string> messages;

 private:
  std::mutex mutex_;
};

TEST(ImpulseResponse, KeysAndCache) {
  auto counter = std::make_shared<BuildCounter>();
  log::set_subscriber(counter);
  Reverb reverb(8000);
  // Both round to 0.5: one entry, built from the first request's rt60.
  reverb.ensure_impulse_response(0.50004, 40);
  reverb.ensure_impulse_response(0.49996, 40);
  EXPECT_EQ(reverb.cache_size(), 1u);
  EXPECT_EQ(reverb.cached(0.5, 40)->left.size(), 40u + 4000u);  // trunc(0.50004 * 8000)

  reverb.ensure_impulse_response(0.5, 0);
  EXPECT_EQ(reverb.cache_size(), 2u);
  const double nan = std::nan("");
  EXPECT_EQ(ImpulseKey(nan, 3), ImpulseKey(-nan, 3));
  EXPECT_EQ(ImpulseKey(0.50004, 3), ImpulseKey(0.49996, 3));
  EXPECT_FALSE(ImpulseKey(0.50006, 3) == ImpulseKey(0.5, 3));
  EXPECT_FALSE(ImpulseKey(0.5, 3) == ImpulseKey(0.5, 4));

  // Another pre-delay: the same noise, later.
  Reverb exact(8000);
  exact.ensure_impulse_response(0.5, 0);
  exact.ensure_impulse_response(0.5, 40);
  const auto early = *exact.cached(0.5, 0);
  const auto late = *exact.cached(0.5, 40);
  for (std::size_t i = 0; i < 40; ++i) ASSERT_EQ(late.left[i], 0.0f);
  for (std::size_t i = 0; i < early.left.size(); ++i) {
    ASSERT_EQ(late.left[40 + i], early.left[i]);
    ASSERT_EQ(late.right[40 + i], early.right[i]);
  }
  EXPECT_NE(early.left, early.right);

  // A new cache builds the same response again.
  Reverb other(8000);
  other.ensure_impulse_response(0.5, 0);
  EXPECT_EQ(other.cached(0.5, 0)->left, early.left);
  EXPECT_EQ(other.cached(0.5, 0)->right, early.right);

  // Many threads asking for the same few rooms: each built exactly once.
  counter->messages.clear();
  Reverb shared(8000);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&shared, t] {
      for (int i = 0; i < 3; ++i) shared.ensure_impulse_response(0.3 + 0.1 * ((t + i) % 3), 10);
    });
  }
  for (auto& thread : threads) thread.join();
  log::set_subscriber(nullptr);
  EXPECT_EQ(shared.cache_size(), 3u);
  EXPECT_EQ(counter->messages.size(), 3u);
}

// Holds the next response build at its log event, which comes while the
// build is still in progress.
class HeldBuild : public log::Subscriber {
 public:
  void on_event(const log::Event& event) override {
    if (event.target != "krn_audio::reverb") return;
    std::unique_lock lock(mutex_);
    entered_ = true;
    changed_.notify_all();
    changed_.wait(lock, [this] { return released_; });
  }
  bool wait_entered() {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(30), [this] { return entered_; });
  }
  void release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool entered_ = false;
  bool released_ = false;
};

// Counting the cached responses neither waits for a build in progress nor
// counts it.
TEST(ImpulseResponse, CacheSizeDoesNotWaitForABuild) {
  Reverb reverb(8000);
  reverb.ensure_impulse_response(0.3, 0);
  auto held = std::make_shared<HeldBuild>();
  log::set_subscriber(held);
  std::thread builder([&] { reverb.ensure_impulse_response(0.4, 0); });
  ASSERT_TRUE(held->wait_entered());

  auto size = std::async(std::launch::async, [&] { return reverb.cache_size(); });
  const bool answered = size.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  held->release();
  builder.join();
  log::set_subscriber(nullptr);
  ASSERT_TRUE(answered);
  EXPECT_EQ(size.get(), 1u);
  EXPECT_EQ(reverb.cache_size(), 2u);
}

std::vector<Frame> noise_frames(std::size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::uniform_real_distribution<float> dist(-0.8f, 0.8f);
  std::vector<Frame> frames(n);
  for (auto& f : frames) f = {dist(gen), dist(gen)};
  return frames;
}

TEST(ReverbApply, MatchesDirectConvolution) {
  Reverb reverb(1000);
  reverb.ensure_impulse_response(0.05, 3);  // 3 zeros and 50 samples a channel
  const auto response = *reverb.cached(0.05, 3);
  const auto dry = noise_frames(300, 7);

  // wet amount 5 is capped at 0.9.
  for (double wet_amount : {0.25, 5.0}) {
    auto frames = dry;
    reverb.apply(frames, 0.05, 3, wet_amount, 0.8, 2.0, 0.1);
    const double wet = std::min(1.2 * wet_amount * 0.8, 0.9);
    for (std::size_t c = 0; c < 2; ++c) {
      const auto& h = c == 0 ? response.left : response.right;
      std::vector<double> z(dry.size(), 0.0);
      for (std::size_t i = 0; i < dry.size(); ++i) {
        for (std::size_t j = 0; j < h.size() && j <= i; ++j) z[i] += double{dry[i - j][c]} * h[j];
      }
      double dry_peak = 0, wet_peak = 1e-6;
      for (std::size_t i = 0; i < dry.size(); ++i) {
        dry_peak = std::max(dry_peak, std::abs(double{dry[i][c]}));
        wet_peak = std::max(wet_peak, std::abs(z[i]));
      }
      for (std::size_t i = 0; i < dry.size(); ++i) {
        const double want = z[i] * (dry_peak * 0.4 / wet_peak) * wet + dry[i][c] * (1 - wet);
        ASSERT_NEAR(frames[i][c], want, 1e-4) << wet_amount << " " << c << " " << i;
      }
    }
  }
}

// Lines of several lengths, so of several transform sizes, convolving at the
// same time on one cache give the bits that each gives alone on a fresh one.
TEST(ReverbApply, LinesAtOnceMatchLinesAlone) {
  const std::size_t lengths[] = {500, 1500, 3000, 700};
  std::vector<std::vector<Frame>> alone;
  for (std::size_t i = 0; i < std::size(lengths); ++i) {
    Reverb fresh(8000);
    fresh.ensure_impulse_response(0.3, 20);
    auto frames = noise_frames(lengths[i], static_cast<unsigned>(i));
    fresh.apply(frames, 0.3, 20, 0.4, 0.7, 1.5, 0.1);
    alone.push_back(std::move(frames));
  }
  Reverb shared(8000);
  shared.ensure_impulse_response(0.3, 20);
  std::vector<std::vector<Frame>> together(8);
  std::vector<std::thread> threads;
  for (std::size_t t = 0; t < together.size(); ++t) {
    threads.emplace_back([&, t] {
      const std::size_t i = t % std::size(lengths);
      for (int round = 0; round < 3; ++round) {
        together[t] = noise_frames(lengths[i], static_cast<unsigned>(i));
        shared.apply(together[t], 0.3, 20, 0.4, 0.7, 1.5, 0.1);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  for (std::size_t t = 0; t < together.size(); ++t) EXPECT_EQ(together[t], alone[t % std::size(lengths)]) << t;
}

// This process's resident memory in kB, from /proc/self/status.
std::size_t resident_kb() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stoul(line.substr(6));
  }
  return 0;
}

// Lines in many rooms: every room's response stays cached, but the memory
// of their transforms is bounded. At 48 kHz a line of 3 s takes transforms
// of 2^18 points, 2 MB a room: 240 MB for 120 rooms if all were kept; the
// responses themselves are about 30 MB. Results never depend on what is kept.
TEST(ReverbApply, ManyRoomsKeepBoundedMemory) {
  constexpr int kRooms = 120;
  Reverb reverb(48000);
  const auto dry = noise_frames(140000, 4);
  auto rt60_of = [](int room) { return 0.3 + 0.005 * room; };
  reverb.ensure_impulse_response(rt60_of(0), 0);
  auto first = dry;
  reverb.apply(first, rt60_of(0), 0, 0.5, 0.8, 1.0, 0.1);

  const std::size_t before_kb = resident_kb();
  std::vector<Frame> frames;
  for (int room = 1; room < kRooms; ++room) {
    reverb.ensure_impulse_response(rt60_of(room), 0);
    frames = dry;
    reverb.apply(frames, rt60_of(room), 0, 0.5, 0.8, 1.0, 0.1);
  }
  const std::size_t grown_mb = (resident_kb() - before_kb) / 1024;
  EXPECT_LT(grown_mb, 150u);
  EXPECT_EQ(reverb.cache_size(), static_cast<std::size_t>(kRooms));

  frames = dry;
  reverb.apply(frames, rt60_of(0), 0, 0.5, 0.8, 1.0, 0.1);
  EXPECT_EQ(frames, first);
}

TEST(ReverbApply, LeavesTheBufferAlone) {
  Reverb reverb(1000);
  reverb.ensure_impulse_response(0.05, 0);
  const auto dry = noise_frames(100, 3);
  struct Case {
    double rt60, wet, reflectivity, distance, slope;
  };
  const std::vector<Case> cases = {
      {0.05, 0.5, 0.0, 1.0, 0.1},    // no reflectivity
      {0.05, 0.0, 0.8, 1.0, 0.1},    // no wet amount
      {0.05, 0.5, 0.8, 10.0, -0.1},  // distance * slope + 1 = 0
      {0.05, 0.5, 0.8, 20.0, -0.1},  // below 0
      {0.07, 0.5, 0.8, 1.0, 0.1},    // never built
  };
  for (const auto& c : cases) {
    auto frames = dry;
    reverb.apply(frames, c.rt60, 0, c.wet, c.reflectivity, c.distance, c.slope);
    EXPECT_EQ(frames, dry) << c.rt60 << " " << c.wet << " " << c.reflectivity << " " << c.slope;
  }
  std::vector<Frame> empty;
  reverb.apply(empty, 0.05, 0, 0.5, 0.8, 1.0, 0.1);
  EXPECT_EQ(reverb.cache_size(), 1u);
}

TEST(ReverbApply, SilentChannelAndEmptyResponse) {
  // A silent right channel stays silent.
  Reverb reverb(1000);
  reverb.ensure_impulse_response(0.05, 0);
  auto frames = noise_frames(100, 5);
  for (auto& f : frames) f[1] = 0.0f;
  reverb.apply(frames, 0.05, 0, 0.5, 1.0, 0.0, 0.0);
  for (const auto& f : frames) ASSERT_EQ(f[1], 0.0f);

  // 0.05 s at 10 Hz holds no sample: only the dry part remains.
  Reverb tiny(10);
  tiny.ensure_impulse_response(0.05, 0);
  ASSERT_TRUE(tiny.cached(0.05, 0)->left.empty());
  const auto dry = noise_frames(20, 9);
  frames = dry;
  tiny.apply(frames, 0.05, 0, 0.5, 1.0, 0.0, 0.0);
  for (std::size_t i = 0; i < dry.size(); ++i) {
    EXPECT_EQ(frames[i][0], dry[i][0] * 0.5f);
    EXPECT_EQ(frames[i][1], dry[i][1] * 0.5f);
  }
}

TEST(Biquad, CookbookLowpass) {
  const auto c = lowpass_coeffs(1800, 48000);
  EXPECT_NEAR((c.b0 + c.b1 + c.b2) / (1 + c.a1 + c.a2), 1.0, 1e-12);  // unity at DC
  EXPECT_NEAR((c.b0 - c.b1 + c.b2) / (1 - c.a1 + c.a2), 0.0, 1e-12);  // zero at Nyquist

  // A sine at the cut-off comes out 3 dB down.
  std::vector<double> sine(48000);
  for (std::size_t i = 0; i < sine.size(); ++i) {
    sine[i] = std::sin(2 * std::numbers::pi * 1800 * static_cast<double>(i) / 48000);
  }
  const auto out = biquad_filter(sine, c);
  ASSERT_EQ(out.size(), sine.size());
  double peak = 0;
  for (std::size_t i = 24000; i < out.size(); ++i) peak = std::max(peak, std::abs(out[i]));
  EXPECT_NEAR(peak, 1 / std::numbers::sqrt2, 0.01);
  EXPECT_TRUE(biquad_filter({}, c).empty());
}

}  // namespace
}  // namespace krn::audio
