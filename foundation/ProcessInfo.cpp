/*
 * Turns a status code into its symbolic name or its comment. Both lookups try the fixed table
 * first and turn to the C library's errno tables only for positive codes. A code found in neither
 * place gives an empty text.
 */
#include "foundation/ProcessInfo.h"

#include <cstring>

namespace {

struct StatusText {
    std::int32_t code;
    const char* name;
    const char* comment;
};

// The classic file-system and memory status codes that the programs' own calls
// can report.
constexpr StatusText kStatusTexts[] = {
    {0, "noErr", ""},
    {-33, "dirFulErr", "Directory full"},
    {-34, "dskFulErr", "disk full"},
    {-35, "nsvErr", "no such volume"},
    {-36, "ioErr", "I/O error (bummers)"},
    {-37, "bdNamErr", "there may be no bad names in the final system!"},
    {-39, "eofErr", "End of file"},
    {-43, "fnfErr", "File not found"},
    {-44, "wPrErr", "diskette is write protected."},
    {-46, "vLckdErr", "volume is locked"},
    {-47, "fBsyErr", "File is busy (delete)"},
    {-48, "dupFNErr", "duplicate filename (rename)"},
    {-50, "paramErr", "error in user parameter list"},
    {-54, "permErr", "permissions error (on file open)"},
    {-108, "memFullErr", "Not enough room in heap zone"},
    {-128, "userCanceledErr", ""},
    {-5000, "afpAccessDenied", "Insufficient access privileges for operation"},
};

// The pointer refers to the static table, so it stays valid for the whole run. Zero is found here
// as "noErr" and so does not reach the errno branch.
const StatusText* find(std::int32_t status) {
    for (const auto& t : kStatusTexts)
        if (t.code == status) return &t;
    return nullptr;
}

}  // namespace

std::string ProcessInfo::macOSStatusErrorString(std::int32_t status) {
    if (const auto* t = find(status)) return t->name;
    if (status > 0) {
        if (const char* name = strerrorname_np(status)) return name;
    }
    return {};
}

std::string ProcessInfo::macOSStatusCommentString(std::int32_t status) {
    // An entry may have no comment: -128 gives an empty text, just like an unknown code.
    if (const auto* t = find(status)) return t->comment;
    if (status > 0 && strerrorname_np(status) != nullptr) {
        if (const char* text = strerrordesc_np(status)) return text;
    }
    return {};
}
