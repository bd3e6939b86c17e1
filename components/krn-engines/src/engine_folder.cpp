/*
 * Opens the per-user private runtime folder used for engine locks and tokens. The two refusals, a
 * folder owned by another user and one others can write to, become messages naming the folder; any
 * other failure becomes the operating-system error text.
 */
#include "engine_folder.hpp"

#include <fmt/format.h>

#include "krn/platform/paths.hpp"

namespace krn::engines {

std::filesystem::path engine_folder() { return platform::private_runtime_folder(); }

Result<platform::OwnedFd> open_engine_folder() {
  using Kind = platform::PrivateFolderError::Kind;
  const auto folder = engine_folder();
  auto opened = platform::open_private_folder(folder);
  if (opened) return std::move(*opened);
  // The os kind breaks out of the switch to the generic error text below; the two other kinds each
  // return their own message.
  switch (opened.error().kind) {
    case Kind::not_owned:
      return fail(fmt::format("フォルダ {} の所有者が別のユーザーです", folder.string()));
    case Kind::open_to_others:
      return fail(fmt::format("フォルダ {} には他のユーザーも書き込めます", folder.string()));
    case Kind::os:
      break;
  }
  return fail(os_error_text(opened.error().error));
}

}  // namespace krn::engines
