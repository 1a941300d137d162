// Reading the large cache files (view snapshots, stat caches) whole: straight into one buffer,
// without the zero-filling and copying of growing a string, with the stat of the very file read.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <filesystem>
#include <memory>
#include <string_view>

#include "core/errors.h"

namespace txq::repo {

struct CacheFileBytes {
  std::unique_ptr<char[]> data;
  std::size_t size = 0;
  struct stat st {};  // of the open file the bytes were read from

  std::string_view bytes() const { return std::string_view(data.get(), size); }
};

// The whole file at path as it was when opened: a file that grows meanwhile is read up to its
// length then. Fails with the bare system error.
tessal_core::Result<CacheFileBytes> read_cache_file(const std::filesystem::path& path);

}  // namespace txq::repo
