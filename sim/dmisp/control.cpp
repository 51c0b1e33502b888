#include "dmisp/control.h"

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "base/bytes.h"
#include "dmisp/database.h"
#include "dmisp/dmisp.h"

namespace dmisp {

namespace {

// Bounds of a request. The largest one a client needs is a set of a string of
// the largest size (65535 bytes) with its keys, or a forwarded command block
// (4096 bytes); these are a few times that. With MaxClients they bound what
// the requests served at once hold: 32 x 256 KiB.
constexpr uint32_t MaxArguments = 128;
constexpr uint32_t MaxArgument = 128u << 10;
constexpr size_t MaxRequest = 256u << 10;
// A reply (a component's MIF text, its rows) is of the provider's making.
constexpr uint32_t MaxReply = 64u << 20;
// runRequest's fileFd when the caller is this process: an install opens its file itself.
constexpr int OwnFile = -2;
// A request must have arrived whole this long after it was accepted, and the
// reply must have left this long after it was ready.
constexpr int RequestDeadlineMs = 5000;
// Requests served at once; a client beyond them is closed at once.
constexpr unsigned MaxClients = 32;
// The client gives up on a provider that has not answered in this time.
constexpr int ClientDeadlineMs = 10000;

using Clock = std::chrono::steady_clock;

std::mutex g_controlMu; // guards the fields below
std::condition_variable g_clientsDone;
int g_listenFd = -1;
int g_stopPipe[2] = {-1, -1};
pthread_t g_thread;
std::string g_path;
unsigned g_clients = 0; // serving threads running

int runRequest(const std::vector<std::string>& words, int fileFd, std::string* out);

// ---- wire helpers ------------------------------------------------------------------

// Waits until fd is ready for `events` or the deadline passes; false then, or
// when the provider stops (the stop pipe, when given, became readable).
bool waitReady(int fd, short events, Clock::time_point deadline, int stopFd)
{
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0)
            return false;
        struct pollfd fds[2] = {{fd, events, 0}, {stopFd, POLLIN, 0}};
        int n = ::poll(fds, stopFd >= 0 ? 2 : 1, static_cast<int>(left));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 || (stopFd >= 0 && fds[1].revents != 0))
            return false;
        if (n > 0)
            return true;
    }
}

// One connection. A descriptor can travel with the first bytes sent (sendFd,
// the MIF file of an install); one that arrives is kept in receivedFd (the
// caller closes it), any further one is closed at once.
struct Wire {
    int fd;
    Clock::time_point deadline;
    int stopFd = -1;
    int sendFd = -1;
    int receivedFd = -1;

    bool writeAll(const void* data, size_t n)
    {
        const char* p = static_cast<const char*>(data);
        while (n > 0) {
            if (!waitReady(fd, POLLOUT, deadline, stopFd))
                return false;
            struct iovec iov = {const_cast<char*>(p), n};
            struct msghdr m = {};
            m.msg_iov = &iov;
            m.msg_iovlen = 1;
            alignas(struct cmsghdr) char control[CMSG_SPACE(sizeof(int))];
            if (sendFd >= 0) {
                m.msg_control = control;
                m.msg_controllen = sizeof control;
                struct cmsghdr* c = CMSG_FIRSTHDR(&m);
                c->cmsg_level = SOL_SOCKET;
                c->cmsg_type = SCM_RIGHTS;
                c->cmsg_len = CMSG_LEN(sizeof(int));
                std::memcpy(CMSG_DATA(c), &sendFd, sizeof(int));
            }
            ssize_t w = ::sendmsg(fd, &m, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (w < 0 && (errno == EINTR || errno == EAGAIN))
                continue;
            if (w <= 0)
                return false;
            sendFd = -1; // it went with these bytes
            p += w;
            n -= static_cast<size_t>(w);
        }
        return true;
    }

    bool readAll(void* data, size_t n)
    {
        char* p = static_cast<char*>(data);
        while (n > 0) {
            if (!waitReady(fd, POLLIN, deadline, stopFd))
                return false;
            struct iovec iov = {p, n};
            struct msghdr m = {};
            m.msg_iov = &iov;
            m.msg_iovlen = 1;
            alignas(struct cmsghdr) char control[CMSG_SPACE(sizeof(int))];
            m.msg_control = control;
            m.msg_controllen = sizeof control;
            ssize_t r = ::recvmsg(fd, &m, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
            if (r < 0 && (errno == EINTR || errno == EAGAIN))
                continue;
            for (struct cmsghdr* c = CMSG_FIRSTHDR(&m); c != nullptr; c = CMSG_NXTHDR(&m, c))
                if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS && c->cmsg_len == CMSG_LEN(sizeof(int))) {
                    int passed;
                    std::memcpy(&passed, CMSG_DATA(c), sizeof passed);
                    if (receivedFd < 0)
                        receivedFd = passed;
                    else
                        ::close(passed);
                }
            if (r <= 0)
                return false;
            p += r;
            n -= static_cast<size_t>(r);
        }
        return true;
    }

    bool writeWord(uint32_t v)
    {
        uint8_t b[4];
        storeWord(b, v);
        return writeAll(b, 4);
    }

    bool readWord(uint32_t* v)
    {
        uint8_t b[4];
        if (!readAll(b, 4))
            return false;
        *v = loadWord(b);
        return true;
    }

    bool writeText(const std::string& s)
    {
        return writeWord(static_cast<uint32_t>(s.size())) && writeAll(s.data(), s.size());
    }

    bool readText(std::string* s, uint32_t limit)
    {
        uint32_t n;
        if (!readWord(&n) || n > limit)
            return false;
        s->resize(n);
        return n == 0 || readAll(s->data(), n);
    }
};

bool fillAddress(const std::string& path, struct sockaddr_un* a)
{
    std::memset(a, 0, sizeof *a);
    a->sun_family = AF_UNIX;
    if (path.size() >= sizeof a->sun_path)
        return false;
    std::memcpy(a->sun_path, path.c_str(), path.size() + 1);
    return true;
}

// Why a request of `count` arguments, the last `length` bytes long and
// `total` bytes so far, is refused; "" within the bounds.
std::string beyondBounds(uint32_t count, uint32_t length, size_t total)
{
    if (count > MaxArguments)
        return std::to_string(count) + " arguments (at most " + std::to_string(MaxArguments) + ")";
    if (length > MaxArgument)
        return "an argument of " + std::to_string(length) + " bytes (at most " + std::to_string(MaxArgument) + ")";
    if (total > MaxRequest)
        return "more than " + std::to_string(MaxRequest) + " bytes in all";
    return "";
}

// Reads one request: 0 with *args, 2 with the refusal in *out when it goes
// beyond a bound (nothing more of it is read or held), -1 when it did not
// arrive whole in time.
int readRequest(Wire& wire, std::vector<std::string>* args, std::string* out)
{
    uint32_t count, length;
    size_t total = 4;
    if (!wire.readWord(&count))
        return -1;
    std::string refusal = beyondBounds(count, 0, total);
    for (uint32_t i = 0; refusal.empty() && i < count; ++i) {
        if (!wire.readWord(&length))
            return -1;
        total += 4 + size_t{length};
        if (!(refusal = beyondBounds(count, length, total)).empty())
            break;
        args->emplace_back(length, '\0');
        if (length > 0 && !wire.readAll(args->back().data(), length))
            return -1;
    }
    if (refusal.empty())
        return 0;
    *out = "request refused: " + refusal + "\n";
    return 2;
}

// Serves one connection on a thread of its own: however slowly a client
// sends, its request has one deadline, and it delays nobody else. Only the
// user the provider runs as, the owner of its database, is served.
void* serveClient(void* arg)
{
    int fd = static_cast<int>(reinterpret_cast<intptr_t>(arg));
    int stopFd;
    std::string path;
    {
        std::lock_guard<std::mutex> lock(g_controlMu);
        stopFd = g_stopPipe[0];
        path = g_path;
    }
    Wire wire{fd, Clock::now() + std::chrono::milliseconds(RequestDeadlineMs), stopFd};
    struct ucred peer = {};
    socklen_t size = sizeof peer;
    std::string out;
    int code;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0 || peer.uid != ::geteuid()) {
        out = "the provider at " + path + " serves only the owner of its database (uid " +
              std::to_string(::geteuid()) + "), not uid " + std::to_string(peer.uid) + "\n";
        code = 3;
    } else {
        std::vector<std::string> args;
        code = readRequest(wire, &args, &out);
        if (code == 0)
            code = runRequest(args, wire.receivedFd, &out);
    }
    if (code >= 0) {
        // A refused client may still be sending: the reply waits in its
        // socket, readable after its send failed.
        wire.deadline = Clock::now() + std::chrono::milliseconds(RequestDeadlineMs);
        if (wire.writeWord(static_cast<uint32_t>(code)))
            wire.writeText(out);
    }
    if (wire.receivedFd >= 0)
        ::close(wire.receivedFd);
    ::close(fd);
    std::lock_guard<std::mutex> lock(g_controlMu);
    --g_clients;
    g_clientsDone.notify_all();
    return nullptr;
}

void* controlThread(void*)
{
    for (;;) {
        struct pollfd fds[2] = {{g_listenFd, POLLIN, 0}, {g_stopPipe[0], POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        if (fds[1].revents != 0)
            break;
        if ((fds[0].revents & POLLIN) == 0)
            continue;
        int fd = ::accept4(g_listenFd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0)
            continue;
        std::lock_guard<std::mutex> lock(g_controlMu);
        pthread_attr_t attr;
        pthread_t thread;
        bool started = g_clients < MaxClients && pthread_attr_init(&attr) == 0;
        if (started) {
            pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
            started = pthread_create(&thread, &attr, serveClient, reinterpret_cast<void*>(static_cast<intptr_t>(fd))) == 0;
            pthread_attr_destroy(&attr);
        }
        if (started)
            ++g_clients;
        else
            ::close(fd); // too many at once: this client hears no reply
    }
    return nullptr;
}

// ---- requests ------------------------------------------------------------------------

struct Args {
    std::vector<std::string> words;
    size_t at = 0;
    bool more() const { return at < words.size(); }
    const std::string& next() { return words[at++]; }
};

enum Number { NotNumber, InRange, OutOfRange };

// A number in decimal, octal (0nnn) or hex (0x) that must lie in 0 to
// 2^32-1; one outside, a negative one too, is never wrapped into that range.
Number parseNumber(const std::string& s, uint32_t* v)
{
    char* end = nullptr;
    errno = 0;
    long long n = std::strtoll(s.c_str(), &end, 0);
    if (end == s.c_str() || *end != '\0')
        return NotNumber;
    if (errno == ERANGE || n < 0 || n > UINT32_MAX)
        return OutOfRange;
    *v = static_cast<uint32_t>(n);
    return InRange;
}

// The argument functions below give 0 when found, 1 when not (a message in
// *out), 2 for an id out of range (a usage error).
int idArg(const std::string& s, uint32_t* v, std::string* out)
{
    Number n = parseNumber(s, v);
    if (n == OutOfRange)
        *out += s + ": out of range for an id (0 to 4294967295)\n";
    return n == InRange ? 0 : n == NotNumber ? 1 : 2;
}

// A component by id or by exact name.
int componentArg(const std::string& s, uint32_t* id, std::string* out)
{
    uint32_t n = 0;
    int number = idArg(s, &n, out);
    if (number == 2)
        return 2;
    if (number == 0) {
        for (const ComponentInfo& c : components())
            if (c.id == n) {
                *id = n;
                return 0;
            }
    } else if ((*id = componentId(s)) != 0) {
        return 0;
    }
    *out += "no component " + s + "\n";
    return 1;
}

// A group by id or by name or class.
int groupArg(uint32_t component, const std::string& s, uint32_t* id, std::string* out)
{
    uint32_t n = 0;
    int number = idArg(s, &n, out);
    if (number == 2)
        return 2;
    for (const GroupInfo& g : groups(component))
        if ((number == 0 && g.id == n) || (number == 1 && (g.name == s || g.className == s))) {
            *id = g.id;
            return 0;
        }
    *out += "no group " + s + " in component " + std::to_string(component) + "\n";
    return 1;
}

int attributeArg(uint32_t component, uint32_t group, const std::string& s, uint32_t* id, std::string* out)
{
    uint32_t n = 0;
    int number = idArg(s, &n, out);
    if (number == 2)
        return 2;
    for (const AttributeInfo& a : attributes(component, group))
        if ((number == 0 && a.id == n) || (number == 1 && a.name == s)) {
            *id = a.id;
            return 0;
        }
    *out += "no attribute " + s + " in group " + std::to_string(group) + "\n";
    return 1;
}

// "-k VALUE" options (any number) from the current position.
std::vector<std::string> keyArgs(Args& a)
{
    std::vector<std::string> keys;
    while (a.at + 1 < a.words.size() && (a.words[a.at] == "-k" || a.words[a.at] == "--key")) {
        keys.push_back(a.words[a.at + 1]);
        a.at += 2;
    }
    return keys;
}

const char* statusText(uint32_t status)
{
    switch (status) {
    case StatusOk: return "done";
    case StatusNotFound: return "not found";
    case StatusEndOfList: return "end of list";
    case StatusBadKeys: return "keys do not name a row of this group";
    case StatusReadOnly: return "attribute is read-only";
    case StatusBadValue: return "value does not fit the attribute";
    case StatusMalformed: return "malformed request";
    case StatusBufferTooSmall: return "buffer too small";
    case StatusInstallFailed: return "install failed";
    case StatusWriteOnly: return "attribute is write-only";
    case StatusStorageFailed: return "database not available";
    }
    return "failed";
}

int statusResult(uint32_t status, std::string* out)
{
    if (status == StatusOk)
        return 0;
    *out += std::string(statusText(status)) + "\n";
    return status == StatusStorageFailed ? 3 : 1;
}

// A change the database could not store is a failure with its cause.
int changeResult(uint32_t status, const std::string& what, const std::string& error, std::string* out)
{
    if (status == StatusStorageFailed && !error.empty()) {
        *out += what + ": " + error + "\n";
        return 1;
    }
    return statusResult(status, out);
}

const char* typeName(uint32_t t)
{
    switch (t) {
    case 1: return "counter";
    case 2: return "counter64";
    case 3: return "gauge";
    case 5: return "integer";
    case 6: return "integer64";
    case 7: return "octetstring";
    case 8: return "displaystring";
    case 11: return "date";
    }
    return "?";
}

const char* accessName(uint32_t a)
{
    return a == AccessReadWrite ? "read-write" : a == AccessWriteOnly ? "write-only" : "read-only";
}

// Parses "C G [-k K]... [--instance G2 [-k K]...]" of the event commands.
int eventArgs(Args& a, uint32_t* component, EventRow* first, EventRow* instance, std::string* out)
{
    if (!a.more())
        return 1;
    if (int rc = componentArg(a.next(), component, out))
        return rc;
    if (!a.more())
        return 1;
    if (int rc = groupArg(*component, a.next(), &first->group, out))
        return rc;
    first->keys = keyArgs(a);
    if (a.more() && a.words[a.at] == "--instance") {
        ++a.at;
        if (!a.more())
            return 1;
        if (int rc = groupArg(*component, a.next(), &instance->group, out))
            return rc;
        instance->keys = keyArgs(a);
    }
    if (a.more()) {
        *out += "unexpected argument " + a.words[a.at] + "\n";
        return 1;
    }
    return 0;
}

} // namespace

static const char* const usageText =
    "usage: dmictl [--db DIR] [--socket PATH] COMMAND ...\n"
    "  list                               installed components\n"
    "  groups C                           groups of component C (id or name)\n"
    "  attributes C G                     attributes of group G (id, name or class)\n"
    "  rows C G                           rows of group G\n"
    "  get C G A [-k KEY]...              one value; keys in key order name a table row\n"
    "  set C G A VALUE [-k KEY]...        set one value (integer, enumeration text or string)\n"
    "  mif C                              the component as MIF text with current values\n"
    "  install FILE                       install a MIF file, prints the new component id\n"
    "  uninstall C                        remove a component\n"
    "  event C G [-k KEY]... [--instance G2 [-k KEY]...]\n"
    "                                     raise a standard event from an EventGeneration row\n"
    "  vendor-event C G [-k KEY]... [--instance G2 [-k KEY]...]\n"
    "                                     raise a vendor error event (class Zorek|Error...)\n"
    "  install-event C | uninstall-event C\n"
    "                                     raise a component installed/uninstalled indication\n"
    "  fault busy N | refuse [N] | no-confirm [N] | status512 N | delay MS | clear\n"
    "  status                             counters of the running provider\n"
    "exit codes: 0 done, 1 failed, 2 usage error, 3 provider or database unavailable\n";

int runControl(const std::vector<std::string>& words, std::string* out)
{
    return runRequest(words, OwnFile, out);
}

namespace {

// A request: fileFd is the descriptor that came with it over the control
// socket (-1: none), or OwnFile when this process runs its own request.
int runRequest(const std::vector<std::string>& words, int fileFd, std::string* out)
{
    Args a{words, 0};
    if (!a.more()) {
        *out += usageText;
        return 2;
    }
    const std::string cmd = a.next();
    auto usage = [&]() {
        *out += usageText;
        return 2;
    };
    uint32_t c = 0, g = 0, at = 0;
    if (cmd == "help" || cmd == "--help") {
        *out += usageText;
        return 0;
    }
    if (cmd == "invoke") {
        // A command of another process's provider (not for people: binary).
        if (words.size() != 2 || fileFd == OwnFile)
            return usage();
        *out = invokeForwarded(a.next(), fileFd);
        return 0;
    }
    if (cmd == "list") {
        if (a.more())
            return usage();
        for (const ComponentInfo& ci : components())
            *out += std::to_string(ci.id) + "\t" + ci.name + "\n";
        return 0;
    }
    if (cmd == "groups" || cmd == "mif" || cmd == "uninstall" || cmd == "install-event" || cmd == "uninstall-event") {
        if (words.size() != 2)
            return usage();
        if (int rc = componentArg(a.next(), &c, out))
            return rc;
        if (cmd == "groups") {
            for (const GroupInfo& gi : groups(c)) {
                *out += std::to_string(gi.id) + "\t" + gi.name + "\t" + gi.className;
                if (!gi.keys.empty()) {
                    *out += "\tkeys";
                    for (uint32_t k : gi.keys)
                        *out += " " + std::to_string(k);
                    *out += "\trows " + std::to_string(gi.rowCount);
                }
                *out += "\n";
            }
            return 0;
        }
        if (cmd == "mif") {
            *out += componentMif(c);
            return 0;
        }
        if (cmd == "uninstall") {
            std::string error;
            uint32_t status = uninstall(c, &error);
            return changeResult(status, "cannot remove component " + std::to_string(c), error, out);
        }
        return statusResult(raiseInstallEvent(c, cmd == "install-event"), out);
    }
    if (cmd == "attributes" || cmd == "rows") {
        if (words.size() != 3)
            return usage();
        int rc = componentArg(a.next(), &c, out);
        if (rc != 0 || (rc = groupArg(c, a.next(), &g, out)) != 0)
            return rc;
        if (cmd == "attributes") {
            for (const AttributeInfo& ai : attributes(c, g)) {
                *out += std::to_string(ai.id) + "\t" + ai.name + "\t" + typeName(ai.type);
                if (ai.type == 7 || ai.type == 8)
                    *out += "(" + std::to_string(ai.maxSize) + ")";
                *out += std::string("\t") + accessName(ai.access);
                for (const auto& e : ai.enumeration)
                    *out += "\t" + std::to_string(e.first) + "=" + e.second;
                *out += "\n";
            }
            return 0;
        }
        for (const auto& row : rows(c, g)) {
            for (size_t i = 0; i < row.size(); ++i)
                *out += (i ? "\t" : "") + row[i];
            *out += "\n";
        }
        return 0;
    }
    if (cmd == "get" || cmd == "set") {
        if (words.size() < (cmd == "get" ? 4u : 5u))
            return usage();
        int rc = componentArg(a.next(), &c, out);
        if (rc != 0 || (rc = groupArg(c, a.next(), &g, out)) != 0 || (rc = attributeArg(c, g, a.next(), &at, out)) != 0)
            return rc;
        std::string value;
        if (cmd == "set")
            value = a.next();
        std::vector<std::string> keys = keyArgs(a);
        if (a.more())
            return usage();
        std::string error;
        if (cmd == "set")
            return changeResult(setValue(c, g, at, keys, value, &error), "cannot set the value", error, out);
        uint32_t status = getValue(c, g, at, keys, &value);
        if (status == StatusOk)
            *out += value + "\n";
        return statusResult(status, out);
    }
    if (cmd == "install") {
        if (words.size() != 2)
            return usage();
        // Over the socket the file comes open, as its client could open it.
        std::string error, path = a.next();
        uint32_t id = fileFd == OwnFile ? install(path, &error) : installFile(fileFd, path, &error);
        if (id == 0) {
            *out += error + "\n";
            return 1;
        }
        *out += std::to_string(id) + "\n";
        return 0;
    }
    if (cmd == "event" || cmd == "vendor-event") {
        EventRow first, instance;
        if (int rc = eventArgs(a, &c, &first, &instance, out))
            return rc;
        uint32_t status = cmd == "event" ? raiseEvent(c, first, instance) : raiseVendorEvent(c, first, instance);
        if (status == StatusBadValue) {
            *out += std::string("group ") + std::to_string(first.group) + " is not of class " +
                    (cmd == "event" ? "EventGeneration|..." : "Zorek|Error...") + "\n";
            return 1;
        }
        return statusResult(status, out);
    }
    if (cmd == "fault") {
        if (!a.more())
            return usage();
        std::string kind = a.next();
        uint32_t n = 1;
        if (a.more() && parseNumber(a.next(), &n) != InRange)
            return usage();
        if (a.more())
            return usage();
        if (kind == "busy")
            injectBusy(n);
        else if (kind == "refuse")
            injectRefuse(n);
        else if (kind == "no-confirm")
            injectNoConfirm(n);
        else if (kind == "status512")
            injectListingStatus512(n);
        else if (kind == "delay")
            injectConfirmDelay(n);
        else if (kind == "clear")
            clearFaults();
        else
            return usage();
        return 0;
    }
    if (cmd == "status") {
        *out += "database\t" + databaseDirectory() + "\n";
        *out += "commands\t" + std::to_string(commandsReceived()) + "\n";
        // Commands that may change the database: set, reserve, release and the
        // component-instrumentation commands (install, uninstall among them).
        uint64_t writes = 0;
        for (uint32_t code : {769u, 770u, 771u, 1024u, 1025u, 1026u, 1027u})
            writes += commandsReceived(code);
        *out += "writes\t" + std::to_string(writes) + "\n";
        *out += "registrations\t" + std::to_string(registrations()) + "\n";
        *out += "indications delivered\t" + std::to_string(indicationsDelivered()) + "\n";
        *out += "indications outstanding\t" + std::to_string(indicationsOutstanding()) + "\n";
        *out += "storage operations\t" + std::to_string(storageOperationCount()) + "\n";
        for (const std::string& e : loadErrors())
            *out += "load error\t" + e + "\n";
        return 0;
    }
    *out += "unknown command " + cmd + "\n";
    return usage();
}

} // namespace

namespace {

// Binds `fd` to `path` as a socket only this user may connect to, whatever
// the umask and with no moment in which others could: it is bound in a new
// 0700 directory beside `path`, made 0600 there, and renamed into place.
// Something at `path` other than a socket (one a provider that died left)
// is not replaced.
bool bindPrivate(int fd, const std::string& path, std::string* error)
{
    struct stat st;
    if (::lstat(path.c_str(), &st) == 0 && !S_ISSOCK(st.st_mode)) {
        *error = path + ": not a socket; refusing to replace it";
        return false;
    }
    std::string directory = path.substr(0, path.rfind('/') + 1) + ".sXXXXXX";
    if (::mkdtemp(directory.data()) == nullptr) {
        *error = pathError(directory);
        return false;
    }
    const std::string bound = directory + "/s";
    struct sockaddr_un addr;
    bool done = fillAddress(bound, &addr);
    if (!done)
        *error = "socket path too long";
    else if (!(done = ::bind(fd, reinterpret_cast<struct sockaddr*>(&addr), sizeof addr) == 0 &&
                      ::chmod(bound.c_str(), 0600) == 0 && ::rename(bound.c_str(), path.c_str()) == 0))
        *error = pathError(path);
    ::unlink(bound.c_str());
    ::rmdir(directory.c_str());
    return done;
}

} // namespace

bool startControl(const std::string& path, std::string* error)
{
    std::lock_guard<std::mutex> lock(g_controlMu);
    if (g_listenFd >= 0) {
        *error = "already serving " + g_path;
        return false;
    }
    struct sockaddr_un addr;
    if (!fillAddress(path, &addr)) {
        *error = "socket path too long";
        return false;
    }
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        *error = std::strerror(errno);
        return false;
    }
    if (!bindPrivate(fd, path, error)) {
        ::close(fd);
        return false;
    }
    if (::listen(fd, 16) != 0 || ::pipe2(g_stopPipe, O_CLOEXEC) != 0) {
        *error = std::strerror(errno);
        ::close(fd);
        ::unlink(path.c_str());
        return false;
    }
    g_listenFd = fd;
    if (pthread_create(&g_thread, nullptr, controlThread, nullptr) != 0) {
        *error = "cannot start the control thread";
        ::close(g_listenFd);
        ::close(g_stopPipe[0]);
        ::close(g_stopPipe[1]);
        g_listenFd = g_stopPipe[0] = g_stopPipe[1] = -1;
        ::unlink(path.c_str());
        return false;
    }
    g_path = path;
    return true;
}

void stopControl()
{
    std::unique_lock<std::mutex> lock(g_controlMu);
    if (g_listenFd < 0)
        return;
    char b = 1;
    if (::write(g_stopPipe[1], &b, 1) != 1) {
        // The pipe is empty and ours: a write cannot fail but for EINTR.
    }
    // The listening thread takes the lock to count a new client.
    lock.unlock();
    pthread_join(g_thread, nullptr);
    lock.lock();
    // The serving threads see the stop pipe too and end at once.
    g_clientsDone.wait(lock, [] { return g_clients == 0; });
    ::close(g_listenFd);
    ::close(g_stopPipe[0]);
    ::close(g_stopPipe[1]);
    g_listenFd = g_stopPipe[0] = g_stopPipe[1] = -1;
    ::unlink(g_path.c_str());
    g_path.clear();
}

std::string controlSocketPath()
{
    std::lock_guard<std::mutex> lock(g_controlMu);
    return g_path;
}

int controlRequest(const std::string& socketPath, const std::vector<std::string>& args, std::string* out, int fileFd)
{
    struct sockaddr_un addr;
    if (!fillAddress(socketPath, &addr))
        return -1;
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0)
        return -1;
    Wire wire{fd, Clock::now() + std::chrono::milliseconds(ClientDeadlineMs)};
    // A full listen queue refuses a non-blocking connect for now: try again.
    int rc;
    while ((rc = ::connect(fd, reinterpret_cast<struct sockaddr*>(&addr), sizeof addr)) != 0 &&
           (errno == EAGAIN || errno == EINTR) && Clock::now() < wire.deadline)
        ::usleep(10000);
    if (rc != 0) {
        int error = errno;
        ::close(fd);
        if (error == ENOENT || error == ECONNREFUSED)
            return -1; // nobody listens
        errno = error;
        *out += pathError(socketPath) + "\n";
        return 3;
    }
    // Requests, and the files of installs, go only to a provider of this
    // user or of root, never to a socket another user put in its place.
    struct ucred server = {};
    socklen_t size = sizeof server;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &server, &size) != 0 ||
        (server.uid != 0 && server.uid != ::geteuid())) {
        ::close(fd);
        *out += "the provider at " + socketPath + " runs as uid " + std::to_string(server.uid) +
                ", neither root nor this user; refusing it\n";
        return 3;
    }
    wire.sendFd = fileFd;
    bool ok = wire.writeWord(static_cast<uint32_t>(args.size()));
    for (size_t i = 0; ok && i < args.size(); ++i)
        ok = wire.writeText(args[i]);
    // A provider refuses a request beyond its bounds before it has read all
    // of it: its reply is read even when sending failed.
    uint32_t code = 0;
    std::string reply;
    ok = wire.readWord(&code) && wire.readText(&reply, MaxReply);
    ::close(fd);
    if (!ok) {
        *out += Clock::now() >= wire.deadline
                    ? "the provider at " + socketPath + " did not answer within " +
                          std::to_string(ClientDeadlineMs / 1000) + " seconds\n"
                    : "no reply from the provider at " + socketPath + "\n";
        return 3;
    }
    *out += reply;
    return static_cast<int>(code);
}

} // namespace dmisp
