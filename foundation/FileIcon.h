#pragma once
// The icon the workspace shows for a file, as a freedesktop icon name: a
// volume's root shows its drive, a folder a folder, a disk image an image.
#include <optional>
#include <string>

// None when nothing exists at the path.
std::optional<std::string> iconForFile(const std::string& path);
