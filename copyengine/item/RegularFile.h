#pragma once
// The pieces of a regular file's copy: its source opened safely, and its new
// copy, made without a name (O_TMPFILE) or, where the file system cannot do
// that, under a temporary name in the same folder, which takes its final name
// only once its data and metadata are complete: a copy that is interrupted or
// fails leaves the target's previous version, or nothing.
#include <cstddef>
#include <string>

namespace mlcopy {

// The copy buffer of the calling thread (page-aligned, kBufferSize bytes).
// Every thread that copies touches all of it on its first file of this size
// or more, so it stays small: larger steps save no measurable time when the
// data comes from the cache, and each thread's pages count in the peak.
inline constexpr size_t kBufferSize = 256 << 10;
char* threadBuffer();

// Opens a source file for reading without ever waiting on what sits under its
// name: anyone who can write in a source folder can put a pipe there after the
// walk looked, and a plain open of a pipe waits for a writer forever. An item
// that is no longer a regular file has changed since the walk saw it; it is
// answered like one that vanished (-1, ENOENT).
int openSourceFile(int sdir, const char* name);

// The new copy of a regular file while it is written: an open descriptor, and
// the temporary name it has when the file system could not make it without one.
struct NewFile {
    int fd = -1;
    std::string tmpName;
};

// Makes the new copy in the folder `tdir`; 0, or the error number.
int createNewFile(int tdir, NewFile& nf);
// Closes the new copy and takes away its temporary name.
void discardNewFile(int tdir, NewFile& nf);
// Puts the finished copy under `name`, in place of what stands there.
bool placeNewFile(int tdir, NewFile& nf, const char* name);

}  // namespace mlcopy
