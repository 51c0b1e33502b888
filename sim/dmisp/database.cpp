#include "dmisp/database.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "dmisp/miftext.h"

namespace dmisp {

namespace {

constexpr const char* filePrefix = "component-";
constexpr const char* fileSuffix = ".mif";
constexpr const char* lockName = "lock";
// What the installed components may take together (see componentBytes):
// four of the largest one MIF file may make.
constexpr uint64_t MaxDatabaseBytes = 64u << 20;

std::atomic<unsigned> storageOperations{0};

#ifdef DMISP_STORAGE_FAULTS
// Storage faults for tests of what a crash or a failed write leaves behind,
// built only into the test build's copy of the library (MOX_STORAGE_FAULTS).
// DMISP_STORAGE_FAULT counts this process's storage operations (a component
// file written or removed) from 1: "kill-before:N" and "kill-after:N" end the
// process with SIGKILL just before or just after the N-th, "fail:N" makes the
// N-th fail as a full disk (a write) or a read-only file system (a removal)
// would, "fail-from:N" the N-th and every later one.
struct StorageFault {
    enum Kind { None, KillBefore, KillAfter, Fail, FailFrom } kind = None;
    unsigned at = 0;
};

StorageFault storageFault()
{
    static const StorageFault fault = [] {
        StorageFault f;
        const char* env = std::getenv("DMISP_STORAGE_FAULT");
        if (env == nullptr)
            return f;
        static const struct {
            const char* prefix;
            StorageFault::Kind kind;
        } kinds[] = {{"kill-before:", StorageFault::KillBefore},
                     {"kill-after:", StorageFault::KillAfter},
                     {"fail-from:", StorageFault::FailFrom},
                     {"fail:", StorageFault::Fail}};
        for (const auto& k : kinds) {
            size_t n = std::strlen(k.prefix);
            if (std::strncmp(env, k.prefix, n) == 0) {
                f.kind = k.kind;
                f.at = static_cast<unsigned>(std::strtoul(env + n, nullptr, 10));
            }
        }
        return f;
    }();
    return fault;
}

// Called before each storage operation: its number, or 0 when it is to fail
// (errno set to `failure`).
unsigned storageOperationBegins(int failure)
{
    StorageFault f = storageFault();
    unsigned n = ++storageOperations;
    if (f.kind == StorageFault::KillBefore && n == f.at)
        std::raise(SIGKILL);
    if ((f.kind == StorageFault::Fail && n == f.at) || (f.kind == StorageFault::FailFrom && n >= f.at)) {
        errno = failure;
        return 0;
    }
    return n;
}

void storageOperationEnded(unsigned n)
{
    StorageFault f = storageFault();
    if (f.kind == StorageFault::KillAfter && n == f.at)
        std::raise(SIGKILL);
}
#else
unsigned storageOperationBegins(int)
{
    return ++storageOperations;
}

void storageOperationEnded(unsigned) {}
#endif

} // namespace

int openForReading(int dirFd, const char* name, bool followLink)
{
    return ::openat(dirFd, name, O_RDONLY | O_NONBLOCK | O_CLOEXEC | (followLink ? 0 : O_NOFOLLOW));
}

bool readOpenFile(int fd, size_t limit, std::string* out)
{
    struct stat st;
    if (::fstat(fd, &st) != 0)
        return false;
    if (!S_ISREG(st.st_mode)) {
        errno = EINVAL;
        return false;
    }
    if (static_cast<uint64_t>(st.st_size) > limit) {
        errno = EFBIG;
        return false;
    }
    // Read from the start, and never more than the limit (the file may grow).
    out->clear();
    char buf[65536];
    for (off_t at = 0;;) {
        size_t want = std::min(sizeof buf, limit - out->size() + 1);
        ssize_t n = ::pread(fd, buf, want, at);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return false;
        if (n == 0)
            return true;
        out->append(buf, static_cast<size_t>(n));
        at += n;
        if (out->size() > limit) {
            errno = EFBIG;
            return false;
        }
    }
}

bool readRegularFile(int dirFd, const char* name, bool followLink, std::string* out)
{
    int fd = openForReading(dirFd, name, followLink);
    if (fd < 0)
        return false;
    bool read = readOpenFile(fd, SIZE_MAX - 1, out);
    int saved = errno;
    ::close(fd);
    errno = saved;
    return read;
}

namespace {

// The temporary file a component file is written to before its rename.
std::string temporaryName(const std::string& name)
{
    return name + ".tmp";
}

// Component id of a file name "component-<id>.mif", or 0.
uint32_t idOfFile(const char* name)
{
    size_t prefix = std::strlen(filePrefix), suffix = std::strlen(fileSuffix), length = std::strlen(name);
    if (length <= prefix + suffix || std::strncmp(name, filePrefix, prefix) != 0 ||
        std::strcmp(name + length - suffix, fileSuffix) != 0)
        return 0;
    uint64_t id = 0;
    for (size_t i = prefix; i < length - suffix; ++i) {
        if (name[i] < '0' || name[i] > '9')
            return 0;
        id = id * 10 + static_cast<uint64_t>(name[i] - '0');
        if (id > UINT32_MAX)
            return 0;
    }
    return static_cast<uint32_t>(id);
}

// Why the opened directory must not be used, or "". The database's own
// directory must be this user's; one `above` it, root's or this user's.
// Neither may be writable by others, except a directory above that is
// root's and sticky, as /tmp is (see openParent).
std::string directoryProblem(int fd, const std::string& path, bool above)
{
    struct stat st;
    if (::fstat(fd, &st) != 0)
        return pathError(path);
    const unsigned uid = st.st_uid, me = ::geteuid(), mode = st.st_mode & 07777;
    char text[160] = "";
    if (!above && uid != me)
        std::snprintf(text, sizeof text, ": owned by uid %u, not by this user (uid %u); refusing it", uid, me);
    else if (above && uid != 0 && uid != me)
        std::snprintf(text, sizeof text, ": owned by uid %u, neither root nor this user; refusing it", uid);
    else if ((mode & (S_IWGRP | S_IWOTH)) != 0 && !(above && uid == 0 && (mode & S_ISVTX) != 0))
        std::snprintf(text, sizeof text, ": writable by other users (mode %04o); refusing it", mode);
    return text[0] != '\0' ? path + text : "";
}

// The names of a path, without empty ones and ".".
std::deque<std::string> pathNames(const std::string& path)
{
    std::deque<std::string> names;
    for (size_t at = 0; at <= path.size();) {
        size_t end = std::min(path.find('/', at), path.size());
        if (end > at && path.compare(at, end - at, ".") != 0)
            names.push_back(path.substr(at, end - at));
        at = end + 1;
    }
    return names;
}

// Opens (O_PATH) the directory that holds the last name of `path`, going
// down from "/" one name at a time through descriptors, so that what is
// checked is what is used: every directory on the way must pass
// directoryProblem's rule for those above the database, so that nobody else
// can move or replace what lies below it. In a sticky directory of root's
// (/tmp) others may add names but not move or remove those they do not own,
// and a name one of them planted is refused at the next step as theirs. A
// symbolic link on the way is followed only when root or this user owns it.
// -1 with *error ("PATH: reason") otherwise; *last gets the last name.
int openParent(const std::string& path, std::string* last, std::string* error)
{
    std::string absolute = path;
    char cwd[PATH_MAX];
    if (path.empty() || path[0] != '/') {
        if (::getcwd(cwd, sizeof cwd) == nullptr) {
            *error = pathError(path);
            return -1;
        }
        absolute = std::string(cwd) + "/" + path;
    }
    std::deque<std::string> names = pathNames(absolute);
    if (names.empty() || names.back() == "..") {
        *error = path + ": not a name of a directory; refusing it";
        return -1;
    }
    *last = names.back();
    names.pop_back();
    int fd = -1;
    std::string at, problem; // the path of fd, for messages
    auto enter = [&](int next, const std::string& where) {
        if (fd >= 0)
            ::close(fd);
        fd = next;
        at = where;
        return directoryProblem(fd, at.empty() ? "/" : at, true);
    };
    problem = enter(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC), "");
    for (unsigned links = 0; problem.empty() && !names.empty();) {
        std::string name = names.front(), here = at + "/" + name;
        names.pop_front();
        int next = ::openat(fd, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (next >= 0) {
            problem = enter(next, name == ".." ? at.substr(0, at.rfind('/')) : here);
            continue;
        }
        int openError = errno;
        struct stat st;
        char target[PATH_MAX];
        ssize_t n = -1;
        if (::fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISLNK(st.st_mode)) {
            errno = openError;
            problem = pathError(here);
        } else if (st.st_uid != 0 && st.st_uid != ::geteuid()) {
            problem = here + ": a symbolic link owned by uid " + std::to_string(st.st_uid) + "; refusing it";
        } else if ((n = ::readlinkat(fd, name.c_str(), target, sizeof target)) < 0 || ++links > 40 ||
                   static_cast<size_t>(n) == sizeof target) {
            errno = n < 0 ? errno : ELOOP;
            problem = pathError(here);
        } else {
            std::deque<std::string> more = pathNames(std::string(target, static_cast<size_t>(n)));
            names.insert(names.begin(), more.begin(), more.end());
            if (target[0] == '/')
                problem = enter(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC), "");
        }
    }
    if (problem.empty())
        return fd;
    *error = problem;
    if (fd >= 0)
        ::close(fd);
    return -1;
}

// The process recorded in the lock file by its holder, or 0.
long lockHolder(int lockFd)
{
    char text[24] = {};
    ssize_t n = ::pread(lockFd, text, sizeof text - 1, 0);
    return n > 0 ? std::strtol(text, nullptr, 10) : 0;
}

} // namespace

unsigned storageOperationCount()
{
    return storageOperations.load();
}

std::string pathError(const std::string& path)
{
    // The file operations here give EINVAL only for a file of the wrong kind.
    std::string reason = errno == EINVAL ? "not a regular file" : std::strerror(errno);
    if (!reason.empty())
        reason[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(reason[0])));
    return path + ": " + reason;
}

bool Database::open(const std::string& directory, unsigned lockWaitMs, std::string* error)
{
    close();
    auto fail = [&](const std::string& why, int fd) {
        if (error != nullptr)
            *error = why;
        if (fd >= 0)
            ::close(fd);
        return false;
    };
    std::string last, problem;
    int parentFd = openParent(directory, &last, &problem);
    if (parentFd < 0)
        return fail(problem, -1);
    // The directory itself is never reached through a symbolic link.
    int dirFd = -1;
    if (::mkdirat(parentFd, last.c_str(), 0700) == 0 || errno == EEXIST)
        dirFd = ::openat(parentFd, last.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    int openError = errno;
    struct stat st;
    bool link = dirFd < 0 && ::fstatat(parentFd, last.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode);
    ::close(parentFd);
    errno = openError;
    if (dirFd < 0)
        return fail(link ? directory + ": a symbolic link; refusing it" : pathError(directory), -1);
    problem = directoryProblem(dirFd, directory, false);
    if (!problem.empty())
        return fail(problem, dirFd);
    const std::string lockPath = directory + "/" + lockName;
    int lockFd = ::openat(dirFd, lockName, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (lockFd < 0) {
        std::string why = pathError(lockPath);
        return fail(why, dirFd);
    }
    // A second link would let the pid written below land in another file.
    if (::fstat(lockFd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || st.st_nlink != 1) {
        ::close(lockFd);
        return fail(lockPath + (st.st_nlink > 1 && S_ISREG(st.st_mode)
                                    ? ": " + std::to_string(st.st_nlink) + " links; refusing it"
                                    : std::string(": not a regular file of this user")),
                    dirFd);
    }
    for (unsigned waited = 0;; waited += 10) {
        if (::flock(lockFd, LOCK_EX | LOCK_NB) == 0)
            break;
        if (errno != EWOULDBLOCK || waited >= lockWaitMs) {
            long holder = lockHolder(lockFd);
            ::close(lockFd);
            return fail(directory + ": database is locked by another provider" +
                            (holder > 0 ? " (process " + std::to_string(holder) + ")" : std::string()),
                        dirFd);
        }
        ::usleep(10000);
    }
    // Who holds it, for the message of a provider that finds it taken.
    std::string pid = std::to_string(::getpid()) + "\n";
    if (::ftruncate(lockFd, 0) != 0 || ::pwrite(lockFd, pid.data(), pid.size(), 0) < 0) {
        // Only informative.
    }
    dirFd_ = dirFd;
    lockFd_ = lockFd;
    dir_ = directory;
    load();
    return true;
}

void Database::close()
{
    if (lockFd_ >= 0)
        ::close(lockFd_); // releases the lock
    if (dirFd_ >= 0)
        ::close(dirFd_);
    lockFd_ = dirFd_ = -1;
    dir_.clear();
    components_.clear();
    loadErrors_.clear();
    nextId_ = 1;
}

std::string Database::fileName(uint32_t id) const
{
    return filePrefix + std::to_string(id) + fileSuffix;
}

// Writes a file of the directory atomically: a new temporary file, fsync,
// rename over the old one, fsync of the directory. Once renamed the change is
// made; before that the old file is left as it was.
bool Database::writeFile(const std::string& name, const std::string& data, std::string* error)
{
    const std::string tmp = temporaryName(name);
    auto fail = [&](int fd, const std::string& which) {
        std::string why = pathError(dir_ + "/" + which);
        if (fd >= 0)
            ::close(fd);
        ::unlinkat(dirFd_, tmp.c_str(), 0);
        if (error != nullptr)
            *error = why;
        return false;
    };
    unsigned operation = storageOperationBegins(ENOSPC);
    if (operation == 0)
        return fail(-1, name);
    // A leftover of an interrupted write goes; what cannot go (a directory)
    // is named as what is in the way.
    if (::unlinkat(dirFd_, tmp.c_str(), 0) != 0 && errno != ENOENT)
        return fail(-1, tmp);
    int fd = ::openat(dirFd_, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        return fail(-1, errno == EEXIST ? tmp : name);
    size_t done = 0;
    while (done < data.size()) {
        ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            if (n == 0)
                errno = ENOSPC;
            return fail(fd, name);
        }
        done += static_cast<size_t>(n);
    }
    if (::fsync(fd) != 0)
        return fail(fd, name);
    if (::close(fd) != 0 || ::renameat(dirFd_, tmp.c_str(), dirFd_, name.c_str()) != 0)
        return fail(-1, name);
    ::fsync(dirFd_);
    storageOperationEnded(operation);
    return true;
}

void Database::load()
{
    int fd = ::openat(dirFd_, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    DIR* d = fd >= 0 ? ::fdopendir(fd) : nullptr;
    if (d == nullptr) {
        loadErrors_.push_back(pathError(dir_));
        if (fd >= 0)
            ::close(fd);
        return;
    }
    std::vector<std::pair<uint32_t, std::string>> files;
    while (struct dirent* e = ::readdir(d)) {
        const std::string name = e->d_name, stem = name.substr(0, name.size() - std::min<size_t>(name.size(), 4));
        struct stat st;
        if (idOfFile(stem.c_str()) != 0 && name == temporaryName(stem)) {
            // A write of ours that never reached its rename: the complete old
            // file (if any) is still in place. Anything else of that name is
            // not ours to remove.
            if (::fstatat(dirFd_, e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode))
                ::unlinkat(dirFd_, e->d_name, 0);
            else
                loadErrors_.push_back(dir_ + "/" + name + ": not a regular file; left in place");
            continue;
        }
        uint32_t id = idOfFile(e->d_name);
        if (id != 0)
            files.emplace_back(id, name);
    }
    ::closedir(d);
    for (const auto& [id, name] : files) {
        // Ids of unreadable files are not given out again either.
        if (id >= nextId_)
            nextId_ = id + 1;
        std::string path = dir_ + "/" + name, text, error;
        if (!readRegularFile(dirFd_, name.c_str(), false, &text)) {
            loadErrors_.push_back(pathError(path));
            continue;
        }
        Component c;
        if (!parseMif(text, path, &c, &error)) {
            loadErrors_.push_back(error);
            continue;
        }
        c.id = id;
        components_[id] = std::move(c);
    }
}

uint32_t Database::install(Component c, std::string* error)
{
    uint64_t bytes = componentBytes(c);
    for (const auto& [installed, held] : components_)
        bytes += componentBytes(held);
    if (bytes > MaxDatabaseBytes) {
        if (error != nullptr)
            *error = dir_ + ": the installed components would take more than " + std::to_string(MaxDatabaseBytes) +
                     " bytes; refusing it";
        return 0;
    }
    uint32_t id = nextId_;
    for (uint32_t free = 1; lowestFreeId && free < nextId_; ++free) {
        if (components_.count(free) == 0) {
            id = free;
            break;
        }
    }
    c.id = id;
    if (!writeFile(fileName(id), writeMif(c), error))
        return 0;
    if (id == nextId_)
        ++nextId_;
    components_[id] = std::move(c);
    return id;
}

bool Database::uninstall(uint32_t id, std::string* error)
{
    if (components_.count(id) == 0)
        return false;
    const std::string name = fileName(id);
    unsigned operation = storageOperationBegins(EROFS);
    if (operation == 0 || (::unlinkat(dirFd_, name.c_str(), 0) != 0 && errno != ENOENT)) {
        if (error != nullptr)
            *error = pathError(dir_ + "/" + name);
        return false;
    }
    components_.erase(id);
    ::fsync(dirFd_);
    storageOperationEnded(operation);
    return true;
}

bool Database::persist(uint32_t id, std::string* error)
{
    Component* c = find(id);
    return c != nullptr && writeFile(fileName(id), writeMif(*c), error);
}

Component* Database::find(uint32_t id)
{
    auto it = components_.find(id);
    return it == components_.end() ? nullptr : &it->second;
}

} // namespace dmisp
