#pragma once
// Path and directory helpers over GLib for the command line and the batch modes.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Directory part of a path as GLib splits it ("." when there is none).
std::string pktveil_path_dirname(std::string_view path);
// Last component of a path as GLib splits it.
std::string pktveil_path_basename(std::string_view path);
// `dir` and `name` joined with one separator (GLib's filename building).
std::string pktveil_path_join(std::string_view dir, std::string_view name);
// True when the path is absolute.
bool pktveil_path_is_absolute(std::string_view path);
// Absolute form of `path` against `relative_to` (the current directory when empty), with "." and ".."
// removed; does not touch the file system.
std::string pktveil_path_canonical(std::string_view path, std::string_view relative_to = {});
// The current working directory, absolute.
std::string pktveil_current_dir();
// First match of a program name in the program search path; none when not found.
std::optional<std::string> pktveil_find_program(std::string_view name);

// File tests (symbolic links followed).
bool pktveil_file_exists(std::string_view path);
bool pktveil_is_regular_file(std::string_view path);
bool pktveil_is_directory(std::string_view path);

// Names of a directory's entries in the order the listing returns them ("." and ".." left out);
// false when the directory cannot be opened.
[[nodiscard]] bool pktveil_list_directory(std::string_view path, std::vector<std::string>& names);
