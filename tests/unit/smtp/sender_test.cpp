// The e-mail sender: alerts leave in the order they were composed, the oldest
// waiting one gives way at the bound, and a flush waits no longer than asked.
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <gtest/gtest.h>

#include "email/sender.h"
#include "smtppeer.h"
#include "smtp/smtp.h"

namespace {

// A relay that takes dialogues one after another and, while `open`, answers
// every line (the subject line too, so no dialogue waits out the reply
// limit); until then it accepts and says nothing. It keeps each subject.
struct Relay {
    std::atomic<bool> open{false}, stop{false};
    std::vector<std::string> subjects;
    int listener = socket(AF_INET, SOCK_STREAM, 0);
    uint16_t port = 0;
    std::thread thread;

    Relay()
    {
        sockaddr_in address{AF_INET, 0, {htonl(INADDR_LOOPBACK)}, {}};
        socklen_t length = sizeof address;
        bind(listener, reinterpret_cast<sockaddr*>(&address), length), listen(listener, 4);
        getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
        port = ntohs(address.sin_port);
        thread = std::thread([this] {
            for (pollfd p{listener, POLLIN, 0}; !stop;)
                if (poll(&p, 1, 50) > 0)
                    serve(accept(listener, nullptr, nullptr));
        });
    }
    ~Relay() { stop = true, thread.join(), close(listener); }
    void serve(int fd)
    {
        while (!open && !stop)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        std::string in;
        char buffer[4096];
        auto say = [fd](const char* reply) { send(fd, reply, strlen(reply), MSG_NOSIGNAL); };
        say("220 relay\r\n");
        for (size_t line; (line = in.find("\r\n")) != std::string::npos || !stop;) {
            if (line == std::string::npos) {
                pollfd p{fd, POLLIN, 0};
                ssize_t got = poll(&p, 1, 2000) > 0 ? recv(fd, buffer, sizeof buffer, 0) : 0;
                if (got <= 0)
                    break;
                in.append(buffer, static_cast<size_t>(got));
                continue;
            }
            std::string text = in.substr(0, line);
            in.erase(0, line + 2);
            if (text.rfind("SUBJECT:", 0) == 0)
                subjects.push_back(text.substr(8)), say("354 go on\r\n");
            else if (text == "DATA")
                say("354 go on\r\n");
            else if (text == "QUIT")
                break;
            else if (text == ".")
                say("250 queued\r\n");
            else if (text.rfind("HELO", 0) == 0 || text.rfind("MAIL", 0) == 0 || text.rfind("RCPT", 0) == 0)
                say("250 ok\r\n");
        }
        say("221 bye\r\n"), close(fd);
    }
};

EmailConfig* alert(int n)
{
    auto* config = static_cast<EmailConfig*>(calloc(1, sizeof(EmailConfig)));
    config->server = strdup("127.0.0.1"), config->sender = strdup("mox@test"), config->recipients = strdup("a@test");
    config->subject = strdup(std::to_string(n).c_str()), config->body = strdup("body\n");
    return config;
}

TEST(EmailSender, OrderBoundAndTheWaitOfASystemControlAction)
{
    Relay relay;
    smtpSetPort(relay.port), smtpSetLimitMs(5000), moxSetSleepHook([](unsigned) {});
    testing::internal::CaptureStderr();
    emailSenderQueue(alert(0), "event 0");
    while (emailSenderWaiting() != 1 || relay.subjects.size() != 0)
        std::this_thread::yield();
    // Alert 0 is in its dialogue with a relay that does not answer yet; 1 to
    // 257 wait, one more than the bound: alert 1, the oldest, gives way.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    for (int n = 1; n <= 257; ++n)
        emailSenderQueue(alert(n), "event");
    EXPECT_EQ(emailSenderWaiting(), 1 + emailSenderBound);
    EXPECT_EQ(emailSenderTakeDropped(), 1u);
    EXPECT_EQ(emailSenderTakeDropped(), 0u) << "the count starts again";
    // A flush waits no longer than asked while the relay is silent.
    auto started = std::chrono::steady_clock::now();
    EXPECT_FALSE(emailSenderFlush(300));
    auto waited = std::chrono::steady_clock::now() - started;
    EXPECT_GE(waited, std::chrono::milliseconds(300));
    EXPECT_LT(waited, std::chrono::milliseconds(3000));
    // Once the relay answers, every alert before the flush leaves, in order.
    relay.open = true;
    EXPECT_TRUE(emailSenderFlush(120000));
    EXPECT_EQ(emailSenderWaiting(), 0u);
    std::vector<std::string> expected{"0"};
    for (int n = 2; n <= 257; ++n)
        expected.push_back(std::to_string(n));
    EXPECT_EQ(relay.subjects, expected);
    testing::internal::GetCapturedStderr();
    smtpSetPort(25), smtpSetLimitMs(8000), moxSetSleepHook(nullptr);
}

} // namespace
