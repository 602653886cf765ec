#pragma once
// The cache directory's files: each replaced whole through a temporary file in
// the same directory and one rename, with no line end, so a reader on another
// thread sees the old file or the new one, never a part.
#include <optional>
#include <string>
#include <string_view>

namespace brackwen {

inline constexpr const char* kDataCacheDirectory = "cache/data";

std::string cacheFilePath(const std::string& cacheDir, std::string_view name);
void writeCacheFile(const std::string& cacheDir, std::string_view name, std::string_view content);
// The whole file; none when it is missing or cannot be read (a directory, no
// permission).
std::optional<std::string> readCacheFile(const std::string& cacheDir, std::string_view name);

}  // namespace brackwen
