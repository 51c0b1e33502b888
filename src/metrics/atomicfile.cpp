#include "metrics/atomicfile.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

int fail(const char** step, const char* what)
{
    int error = errno;
    if (step != nullptr)
        *step = what;
    return error != 0 ? error : EIO;
}

bool writeAll(int fd, const char* data, size_t size)
{
    while (size > 0) {
        ssize_t done = write(fd, data, size);
        if (done < 0 && errno == EINTR)
            continue;
        if (done <= 0)
            return false;
        data += done;
        size -= static_cast<size_t>(done);
    }
    return true;
}

// The directory of `path` opened, and the name ".NAME" + `suffix` in it;
// the descriptor, or -1 with errno and `step` set.
int openDirectory(
    const char* path, const char* suffix, char (&temporary)[NAME_MAX + 1], const char** name, const char** step)
{
    const char* slash = strrchr(path, '/');
    *name = slash == nullptr ? path : slash + 1;
    char directory[PATH_MAX];
    size_t directoryLength = slash == nullptr ? 0 : slash == path ? 1 : static_cast<size_t>(slash - path);
    int n = snprintf(temporary, sizeof temporary, ".%s%s", *name, suffix);
    if (**name == '\0' || directoryLength >= sizeof directory || n < 0 || static_cast<size_t>(n) >= sizeof temporary) {
        errno = **name == '\0' ? EISDIR : ENAMETOOLONG;
        fail(step, "name the file");
        return -1;
    }
    if (slash == nullptr)
        strcpy(directory, ".");
    else
        memcpy(directory, path, directoryLength), directory[directoryLength] = '\0';
    // Every step goes through the directory's descriptor, so a directory
    // renamed or replaced meanwhile never gets half of the steps.
    int dir = open(directory, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0)
        fail(step, "open the directory");
    return dir;
}

} // namespace

int moxReplaceFile(const char* path, const void* data, size_t size, mode_t mode, const char** step)
{
    char temporary[NAME_MAX + 1];
    const char* name;
    int dir = openDirectory(path, ".tmp", temporary, &name, step);
    if (dir < 0)
        return errno;
    // A stale temporary file (a crash) or anything planted at its name goes;
    // O_EXCL | O_NOFOLLOW then refuses whatever appears there again.
    unlinkat(dir, temporary, 0);
    int fd = openat(dir, temporary, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0) {
        int error = fail(step, "create the temporary file");
        close(dir);
        return error;
    }
    int error = 0;
    // The process's umask must not narrow the mode (a reader of the metrics
    // file runs as another user).
    if (fchmod(fd, mode) != 0)
        error = fail(step, "set the mode");
    else if (!writeAll(fd, static_cast<const char*>(data), size))
        error = fail(step, "write");
    else if (fsync(fd) != 0)
        error = fail(step, "sync");
    if (close(fd) != 0 && error == 0)
        error = fail(step, "close");
    if (error == 0 && renameat(dir, temporary, dir, name) != 0)
        error = fail(step, "rename");
    if (error != 0)
        unlinkat(dir, temporary, 0);
    else
        fsync(dir); // the rename itself survives a crash
    close(dir);
    return error;
}

int moxCanReplace(const char* path, const char** step)
{
    char probe[NAME_MAX + 1];
    const char* name;
    int dir = openDirectory(path, ".check", probe, &name, step);
    if (dir < 0)
        return errno;
    unlinkat(dir, probe, 0);
    int fd = openat(dir, probe, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    int error = fd < 0 ? fail(step, "create a file") : 0;
    if (fd >= 0) {
        close(fd);
        unlinkat(dir, probe, 0);
    }
    close(dir);
    return error;
}

int moxReadOwnFile(const char* path, mode_t forbidden, size_t limit, std::string& text)
{
    text.clear();
    int fd = open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0)
        return errno == ELOOP ? EINVAL : errno;
    struct stat status;
    int error = 0;
    if (fstat(fd, &status) != 0)
        error = errno;
    else if (!S_ISREG(status.st_mode))
        error = EINVAL;
    else if (status.st_uid != geteuid())
        error = EPERM;
    else if ((status.st_mode & forbidden) != 0)
        error = EACCES;
    else if (static_cast<unsigned long long>(status.st_size) > limit)
        error = EFBIG;
    char buffer[4096];
    while (error == 0) {
        ssize_t got = read(fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            error = errno;
        else if (got == 0)
            break;
        else if (text.size() + static_cast<size_t>(got) > limit)
            error = EFBIG; // grew while being read
        else
            try {
                text.append(buffer, static_cast<size_t>(got));
            } catch (...) {
                error = ENOMEM;
            }
    }
    close(fd);
    if (error != 0)
        text.clear();
    return error;
}
