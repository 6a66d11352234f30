#pragma once
// Number texts that volume descriptions print.
#include <cstdint>
#include <string>

// A byte count in the file style of a byte-count formatter: decimal units,
// "Zero KB", "1 byte", "532 bytes", "12 KB", "64.5 MB", "1.23 GB".
std::string fileSizeString(int64_t bytes);
// The value as a 32-bit integer in plain decimal, as a number describes itself.
std::string descriptionWithLocale(int64_t value);
