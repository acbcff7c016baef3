#pragma once
// The page's files as the build embedded them (generated from the dist directory).

#include <span>

#include "embedded_file.h"

namespace kolmir::shell {

std::span<const EmbeddedFile> app_dist_files();

}  // namespace kolmir::shell
