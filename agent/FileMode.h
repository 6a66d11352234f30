#pragma once
// The agent's unlock and lock of its own file, run as root by the agent
// client ("MLAgent unlock PATH", "MLAgent lock PATH"). The file always stays
// root's: unlocking sets the setuid bit, locking drops it. Both work on one
// descriptor of PATH opened without following a link, and only when that file
// is the program running (so no other file can be made setuid this way).
// Unlocking further needs a regular file owned by root, writable by no one
// else, with one name, whose SHA-256 is the one the build recorded beside it
// ("PATH.sha256"); anything else is refused and left as it is.
namespace mlagent {

inline constexpr char kUnlockWord[] = "unlock";
inline constexpr char kLockWord[] = "lock";
inline constexpr char kDigestSuffix[] = ".sha256";

bool isFileModeWord(const char* word);
// Exit status 0 when done; 1 with a line on standard error when refused.
int fileModeVerb(const char* word, const char* path);

}  // namespace mlagent
