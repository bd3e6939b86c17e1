// Reflections added block by block, all filters stepping in one loop.
#include "krn/audio/early_reflections.hpp"

#include <algorithm>
#include <array>
#include <utility>
#include <vector>

namespace krn::audio {
namespace {

// Frames per block: every path adds its part of a block before the next.
constexpr std::size_t kBlock = 2048;
// At most this many filters step in one loop (there are six surfaces).
constexpr std::size_t kGroup = 6;

// One path's filtered samples, from index `base` on, for the current block.
struct Stream {
  const ReflectionPath* path;
  ReflectionFilter filter;
  std::size_t first_delay;  // the smaller of the two delays
  std::size_t last_delay;
  std::size_t base = 0;
  std::vector<float> held;

  std::size_t produced() const { return base + held.size(); }
};

// Steps the streams' filters in one loop over `count` samples each, so that
// their recurrences overlap; each filter works on a local copy.
template <std::size_t... R>
void step_together(Stream* const* streams, const float* signal, std::size_t count, std::index_sequence<R...>) {
  std::array<ReflectionFilter, sizeof...(R)> filters{streams[R]->filter...};
  std::array<const float*, sizeof...(R)> in{(signal + streams[R]->produced())...};
  std::array<float*, sizeof...(R)> out{};
  ((streams[R]->held.resize(streams[R]->held.size() + count),
    out[R] = streams[R]->held.data() + streams[R]->held.size() - count),
   ...);
  for (std::size_t j = 0; j < count; ++j) ((out[R][j] = filters[R].step(in[R][j])), ...);
  ((streams[R]->filter = filters[R]), ...);
}

void step_group(Stream* const* streams, std::size_t size, const float* signal, std::size_t count) {
  switch (size) {
    case 1:
      step_together(streams, signal, count, std::make_index_sequence<1>());
      break;
    case 2:
      step_together(streams, signal, count, std::make_index_sequence<2>());
      break;
    case 3:
      step_together(streams, signal, count, std::make_index_sequence<3>());
      break;
    case 4:
      step_together(streams, signal, count, std::make_index_sequence<4>());
      break;
    case 5:
      step_together(streams, signal, count, std::make_index_sequence<5>());
      break;
    default:
      step_together(streams, signal, count, std::make_index_sequence<kGroup>());
      break;
  }
}

}  // namespace

void add_reflections(std::span<Frame> frames, std::span<const float> signal, std::span<const ReflectionPath> paths,
                     const core::AudioConfig& config, std::uint32_t sample_rate) {
  const std::size_t n = signal.size();
  std::vector<Stream> streams;
  streams.reserve(paths.size());
  for (const ReflectionPath& path : paths) {
    streams.push_back({&path,
                       ReflectionFilter(path, config, sample_rate),
                       std::min(path.delay_left, path.delay_right),
                       std::max(path.delay_left, path.delay_right),
                       0,
                       {}});
    streams.back().held.reserve(kBlock + streams.back().last_delay - streams.back().first_delay);
  }

  std::vector<Stream*> due;
  for (std::size_t from = 0; from < frames.size(); from += kBlock) {
    const std::size_t to = std::min(frames.size(), from + kBlock);
    // Each stream drops the samples that earlier blocks used up and runs on
    // to the last sample that this block needs.
    std::size_t common = n;
    due.clear();
    for (Stream& s : streams) {
      const std::size_t keep_from = std::min(n, from > s.last_delay ? from - s.last_delay : 0);
      if (keep_from > s.base) {
        const std::size_t drop = std::min(keep_from - s.base, s.held.size());
        s.held.erase(s.held.begin(), s.held.begin() + static_cast<std::ptrdiff_t>(drop));
        s.base = keep_from;
      }
      const std::size_t need = to > s.first_delay ? std::min(n, to - s.first_delay) : 0;
      if (need > s.produced()) {
        due.push_back(&s);
        common = std::min(common, need - s.produced());
      }
    }
    for (std::size_t g = 0; g < due.size(); g += kGroup) {
      step_group(due.data() + g, std::min(kGroup, due.size() - g), signal.data(), common);
    }
    for (Stream* s : due) {
      const std::size_t need = std::min(n, to - s->first_delay);
      if (need > s->produced()) step_group(&s, 1, signal.data(), need - s->produced());
    }

    for (const Stream& s : streams) {
      const ReflectionPath& path = *s.path;
      // Frames of this block that the path reaches in each channel.
      auto reach = [&](std::size_t delay) { return std::pair{std::max(from, delay), std::min(to, delay + n)}; };
      const auto [left_from, left_to] = reach(path.delay_left);
      for (std::size_t f = left_from; f < left_to; ++f) {
        frames[f][0] += path.gain_left * s.held[f - path.delay_left - s.base];
      }
      const auto [right_from, right_to] = reach(path.delay_right);
      for (std::size_t f = right_from; f < right_to; ++f) {
        frames[f][1] += s.held[f - path.delay_right - s.base] * path.gain_right;
      }
    }
  }
}

}  // namespace krn::audio
