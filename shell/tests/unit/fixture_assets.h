#pragma once
// The table generated from tests/fixture-dist, and the app's own table.

#include <span>

#include "embedded_file.h"

namespace kolmir::shell {
std::span<const EmbeddedFile> fixture_dist_files();
std::span<const EmbeddedFile> app_dist_files();
}  // namespace kolmir::shell
