#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "velmora/core/result.hpp"
#include "velmora/core/unique_fd.hpp"

namespace velmora {

// Opens `dir` (made with mode 0700 when missing) and checks the opened folder: a real folder,
// not a link, of this user, with mode 0700. Otherwise an error that says why.
Result<UniqueFd> open_private_folder(const std::filesystem::path& dir);

// Writes `bytes` as `dir`/`name` only when `dir` is a real folder of this user with mode 0700
// (created so when missing): in a shared place such as /tmp another user could pre-create the
// folder, or plant a link at the file's name, and have us write wherever it points. The file
// goes in through a fresh temporary name (O_EXCL, O_NOFOLLOW) and a rename, which replaces a
// planted link instead of following it.
Result<std::filesystem::path> write_private_file(const std::filesystem::path& dir,
                                                 const std::string& name, std::string_view bytes);

}  // namespace velmora
