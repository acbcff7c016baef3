#pragma once
// Reads an environment file: one NAME=value pair per line. Blank lines and lines starting with
// "#" are skipped, a leading "export " is allowed, values may be wrapped in single quotes (taken
// literally) or double quotes (with \n, \t, \" and \\ escapes); an unquoted value ends at " #".

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace kolmir {

std::vector<std::pair<std::string, std::string>> parse_dotenv(const std::string& text);

// Entries of the file at `path`; a missing or unreadable file gives none.
std::vector<std::pair<std::string, std::string>> read_dotenv(const std::filesystem::path& path);

}  // namespace kolmir
