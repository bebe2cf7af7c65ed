// Files that must survive a crash whole: a replacement written beside the file it replaces,
// flushed to disk, renamed over it and made durable with a sync of its folder, so that a crash
// leaves either the old or the new content, never a part; and the folder of a path.
//
// Public interface. Safe to call from any thread (nothing is shared; two writers of one path
// must agree among themselves).
#pragma once

#include <string>

// The folder of `path`: the text before its last "/", "/" for a file in the root, "." for a
// path without a folder.
std::string FolderOf(const std::string& path);

// Makes a new, removed or renamed entry of `path`'s folder durable (fsync of the folder).
// False with errno set when the folder cannot be opened or synced.
bool SyncFolderOf(const std::string& path);

// Writes all of `bytes` to `fd`, going on after a signal or a short write. False with errno
// set (EIO for a write that wrote nothing) when a write failed.
bool WriteAll(int fd, const std::string& bytes);

// Reads `fd` from where it stands to its end into `*content` (appended). False with errno set
// when a read failed; what was read until then stays in `*content`.
bool ReadAll(int fd, std::string* content);

// Replaces the file `path` with `bytes`: written to `path` + ".tmp" (mode `mode`; with
// `keep_owner_and_mode`, the owner and mode of the file it replaces when the writer may give
// them), fsync'd, renamed over `path`, and the folder synced. True when done. False with
// `*err` (an errno value) and `*step` ("write", "replace") naming what failed; the temporary
// file is then removed and `path` is as it was.
bool ReplaceFileDurably(const std::string& path, const std::string& bytes, unsigned mode,
                        bool keep_owner_and_mode, int* err, const char** step);
