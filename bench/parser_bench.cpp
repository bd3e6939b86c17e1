// Parsing a long script: every line is read once, the ruby pattern compiled once.
#include <string>

#include <benchmark/benchmark.h>

#include "krn/core/parser.hpp"

namespace {

// Builds a script of exactly `lines` lines: a 7-line header, then scenes of 2 header lines and up
// to 98 script lines, cycling through seven kinds of line.
std::string generated_script(int lines) {
  std::string text =
      "@cast\n先生:話者A:ノーマル,voicevox,pan=-20,speedScale=1.1\n\n"
      "生徒:話者B:元気,voicevox,pan=20\n\n@pause\nsentence 450\n";
  // The header above is seven lines, counting its blank lines.
  int written = 7;
  int scene = 0;
  while (written < lines) {
    text += "@scene 場面" + std::to_string(++scene) + " room_size=0.4 reverb_wet=0.2\n@script\n";
    written += 2;
    // Stops mid-scene at the limit: for 10000, the header plus 99 full scenes is 9907 lines, and a
    // hundredth scene adds 2 + 91.
    for (int i = 0; i < 98 && written < lines; ++i, ++written) {
      switch (i % 7) {
        case 0:
          text += "#paragraph 段落\n";
          break;
        case 1:
          text += "先生(speedScale=0.1, pan=5): 'お茶|ちゃ'を'一杯|いっぱい'どうぞ。\n";
          break;
        case 2:
          text += "生徒: ありがとうございます、いただきます。\n";
          break;
        case 3:
          text += "#pause 300\n";
          break;
        case 4:
          text += "2\n";
          break;
        case 5:
          text += "先生(delay=100): 今日は'晴天|せいてん'ですね。\n";
          break;
        default:
          text += "生徒: 本当に、気持ちのいい日です。\n";
          break;
      }
    }
  }
  return text;
}

void BM_ParseScript(benchmark::State& state) {
  const std::string text = generated_script(static_cast<int>(state.range(0)));
  krn::core::Parser parser;
  // One Parser is reused, so a pattern it compiles once is shared by every parse.
  for (auto _ : state) benchmark::DoNotOptimize(parser.parse(text));
  // Items are script lines, bytes the script's size.
  state.SetItemsProcessed(state.iterations() * state.range(0));
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_ParseScript)->Arg(10000)->Unit(benchmark::kMillisecond);

}  // namespace
