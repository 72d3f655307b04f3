// Examining, opening and listing below a folder already open, so that what replaces an entry
// after it was examined (a link above all) is never what is opened.
#pragma once

#include <optional>
#include <string>

#include "base/fs.hpp"

namespace base {

// lstat of the entry `name` (one component) of the folder open at `folder`; nullopt when nothing
// is there (ENOENT). Other failures throw std::system_error.
std::optional<FileStatus> lstat_at(int folder, const std::string& name);
// The subfolder `name` (one component) of the folder open at `folder`, opened read-only for
// listing with openat and O_NOFOLLOW: a link or anything but a folder in its place fails (ENOTDIR,
// or ELOOP for a link on some systems). Throws std::system_error.
UniqueFd open_directory_at(int folder, const std::string& name);
// list_folder_split through a folder already open: the folder that was opened, whatever now has
// its name.
std::optional<FolderListing> list_folder_split_fd(int folder);

}  // namespace base
