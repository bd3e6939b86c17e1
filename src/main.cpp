#include <cstdio>
#include <variant>

#include "cli.hpp"
#include "krn/core/error.hpp"
#include "krn/core/log.hpp"
#include "krn/platform/paths.hpp"
#include "logging.hpp"
#include "scripts.hpp"

namespace {

krn::Result<> compose(const krn::app::ComposeArgs&) {
  return krn::fail("compose はこの版ではまだ使えません");
}

krn::Result<> generate(const krn::app::GenerateArgs& args) {
  // Declared first so that it goes last: the global file's queue is flushed
  // before the result is reported.
  auto guards = krn::app::init_logging(args.verbose);

  auto scripts = krn::app::collect_scripts(args.scripts);
  if (!scripts) return krn::fail(scripts.error());
  krn::log::info("kestrune", "処理対象: {} 台本", scripts->size());

  auto config = krn::app::resolve_config_path(args.config, krn::platform::current_exe());
  krn::log::info("kestrune", "設定ファイル: {}", config.native());

  return krn::fail("この版では生成を実行できません（設定の読み込みと音声生成はまだ組み込まれていません）");
}

}  // namespace

int main(int argc, char** argv) {
  const auto cli = krn::app::read_cli_matches(argc, argv);
  auto result = cli.command ? compose(std::get<krn::app::ComposeArgs>(*cli.command)) : generate(cli.generate);
  if (result) return 0;
  std::fputs(krn::error_report(result.error()).c_str(), stderr);
  return 1;
}
