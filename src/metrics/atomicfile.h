// Files the daemon replaces as a whole (the metrics file, the alert state),
// in directories it does not always own.
#pragma once

#include <cstddef>
#include <string>
#include <sys/types.h>

// Replaces `path` by `size` bytes of `data` with permissions `mode`, so that a
// reader finds the old file or the new one and never a part: the bytes go to
// ".NAME.tmp" in the same directory, created exclusively (a link planted at
// that name is removed, never followed), synced, renamed over NAME, and the
// directory synced. 0 on success; otherwise the errno of the failing step,
// which `step` names ("open the directory", "create", "write", ...), and the
// temporary file is gone.
int moxReplaceFile(const char* path, const void* data, size_t size, mode_t mode, const char** step);

// Whether moxReplaceFile could replace `path`: a probe ".NAME.check" is
// created the same way in its directory and removed again. 0 when it could,
// else as moxReplaceFile.
int moxCanReplace(const char* path, const char** step);

// Reads all of `path` into `text` when it is a regular file (a symlink is not
// followed), owned by the effective user, with none of the permission bits
// `forbidden`, and at most `limit` bytes. 0 on success, else an errno
// (EINVAL: not a regular file; EPERM: another owner; EACCES: a forbidden
// permission bit; EFBIG: too large) and `text` is left empty.
int moxReadOwnFile(const char* path, mode_t forbidden, size_t limit, std::string& text);
