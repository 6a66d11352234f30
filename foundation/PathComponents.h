#pragma once
// Comparison of two file locations by path components: the same place, or one
// inside the other. The copy engine and the mount trigger ask this of a folder
// and its volume.
#include <filesystem>
#include <string>
#include <vector>

// String comparison options for the path comparisons (StringCompare.h):
// CaseInsensitiveSearch, LiteralSearch.
// Path components of a file location: "/" first for an absolute path, then each
// name; a trailing slash (or a doubled one) adds none.
std::vector<std::string> pathComponents(const std::filesystem::path& url);
// Both have the same path components, compared pairwise with `options`.
bool pathComponentsEqual(const std::filesystem::path& url, const std::filesystem::path& other, unsigned options = 0);
// `other`'s components are a leading run of `url`'s (url lies in or at other).
bool hasPathComponentsPrefix(const std::filesystem::path& url, const std::filesystem::path& other,
                             unsigned options = 0);
