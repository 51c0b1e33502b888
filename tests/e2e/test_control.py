# Events whose actions reach beyond the daemon: an e-mail alert delivered to a
# real SMTP server, the notifications-only configuration keeping the machine
# untouched, and the operating-system shutdown through /sbin/init.

import email
import email.policy
import os
import re
import signal
import socket
import subprocess
import sys
import time

import testbed
from test_events import (TEMPERATURE_BROADCAST, TEMPERATURE_CONSOLE, TEMPERATURE_LINE, RESET, SHUTDOWN_OS,
                         EventBedCase, listening)
from testbed import LOG_EMERG, LOG_ERR, LOG_NOTICE, LOG_WARNING, run_in_parallel

# An SMTP relay whose accept queue is full, as when the network to it is down:
# a connection to it waits out the daemon's connect limit.
DEAD_RELAY = """import socket, time
s = socket.socket(); s.bind(("127.0.0.1", 25)); s.listen(0)
held = []
for _ in range(4):
    c = socket.socket(); c.setblocking(False); c.connect_ex(("127.0.0.1", 25)); held.append(c)
print("ready", flush=True); time.sleep(600)"""
# Raises argv[2] fan-failure events of component argv[1] through the provider's control socket at once.
FAN_STORM = """import os, socket, struct, sys
def request(*args):
    s = socket.socket(socket.AF_UNIX); s.connect(os.environ["DMISP_SOCKET"])
    s.sendall(struct.pack("=I", len(args)) + b"".join(struct.pack("=I", len(a)) + a.encode() for a in args))
    assert s.recv(4) == b"\\0\\0\\0\\0", args
for _ in range(int(sys.argv[2])):
    request("event", sys.argv[1], "22", "--instance", "4", "-k", "1")"""


class ControlTest(EventBedCase):

    def test_email_to_a_real_smtp_server(self):
        # Debian's aiosmtpd, storing what it receives in a maildir.
        python = "/usr/bin/python3"
        if subprocess.run([python, "-c", "import aiosmtpd"], capture_output=True).returncode != 0:
            self.skipTest("python3-aiosmtpd is not installed")
        bed, mox, ids, _ = self.event_bed("realmail", email={1: "127.0.0.1", 2: "mox@example.org",
                                                             3: "ops@example.org"})
        maildir = os.path.join(bed.paths["smtp"], "maildir")
        server = bed.spawn([python, "-m", "aiosmtpd", "-n", "-l", "127.0.0.1:25",
                            "-c", "aiosmtpd.handlers.Mailbox", maildir])
        self.assertTrue(listening(server.pid, 25, 10), server.stderr.data)
        self.critical_temperature(bed, ids, [])  # its row sends e-mail as installed
        self.raise_temperature(bed, ids)
        new = os.path.join(maildir, "new")
        messages = testbed.wait_until(lambda: [os.path.join(new, n) for n in os.listdir(new)]
                                      if os.path.isdir(new) else [], 20, 0.2)
        self.assertEqual(len(messages), 1, "no mail stored; stderr %r" % mox.stderr.data)
        with open(messages[0], "rb") as f:
            message = email.message_from_binary_file(f, policy=email.policy.compat32)
        host = socket.gethostname()
        # The subject line is the only header the daemon sends.
        self.assertEqual((message["X-MailFrom"], message["X-RcptTo"], message["Subject"]),
                         ("mox@example.org", "ops@example.org", "Zorek Server Management Alert:%s" % host))
        self.assertEqual(message.get_payload(), "Check Temperature Probe at server %s\nEvent Type:Temperature Critical\n"
                         "Event Severity:Critical\nComponent:Zorek Tessarin Baseboard\nGroup:Temperature Probe\n"
                         "Instance:CPU 1\n" % host)
        # No failure line: the dialogue passed every stage.
        self.assertEqual([e.message for e in bed.log.since(0) if "Email Alert failed" in e.message], [])

    def test_notification_only_and_os_shutdown(self):
        def notification_only():
            # The same row also asks for an OS shutdown and a reset: with
            # notifications only, nothing of either may happen.
            bed, mox, ids, _ = self.event_bed("notifyonly", config="# mox options\nNotificationOnly = TRUE\n")
            self.critical_temperature(bed, ids, [SHUTDOWN_OS, RESET])
            self.raise_temperature(bed, ids)
            self.assertLogged(bed, TEMPERATURE_LINE, LOG_ERR)
            self.assertLogged(bed, TEMPERATURE_BROADCAST, LOG_EMERG)
            time.sleep(4.0)  # longer than the reset's 3 s wait
            self.assertTrue(mox.running(), "status %s" % mox.status)
            self.assertEqual(mox.stderr.data, TEMPERATURE_CONSOLE)
            if testbed.piece("MOX_OBX_PRELOAD"):
                self.assertEqual([l for l in bed.obx_log() if not l.startswith(("open", "get device id"))], [],
                                 "requests reached the simulated driver")
            self.assertFalse(os.path.exists(os.path.join(bed.paths["run"], "init.record")))

        def os_shutdown():
            bed, mox, ids, _ = self.event_bed("shutdown")
            self.critical_temperature(bed, ids, [SHUTDOWN_OS])
            self.raise_temperature(bed, ids)
            status = mox.wait(15)
            # /sbin/init replaced the daemon: same process, "init" "0".
            self.assertEqual(status, 0, mox.stderr.data)
            with open(os.path.join(bed.paths["run"], "init.record")) as f:
                record = f.read().splitlines()
            self.assertEqual(record, ["pid %d" % mox.pid, "arg init", "arg 0"])
            # The notifications of the row came first.
            self.assertEqual(mox.stderr.data, TEMPERATURE_CONSOLE)
            self.assertLogged(bed, TEMPERATURE_LINE, LOG_ERR, timeout=0)

        run_in_parallel([notification_only, os_shutdown])

    def test_reset_behind_a_storm_of_email_events_with_a_dead_relay(self):
        # Every fan failure's row asks for e-mail; the relay is dead, so each
        # alert costs the sender its 8 s connect limit. A critical
        # temperature with a reset raised behind them must still reach the
        # controller in time: the worker waits for the alerts before it no
        # longer than one dialogue (9 s), however many there are.
        bed, mox, ids, _ = self.event_bed("storm", email={1: "127.0.0.1", 3: "ops@example.org"},
                                          config="actionlog = true\n")
        relay = bed.spawn([sys.executable, "-c", DEAD_RELAY])
        self.assertTrue(relay.stdout.wait_for(b"ready\n", 10), relay.stderr.data)
        self.critical_temperature(bed, ids, [RESET])  # its row sends e-mail as installed
        bed.dmictl("set", ids["baseboard"], 22, 1, "3")  # the fan event: failed
        storm = 30
        self.assertEqual(bed.run([sys.executable, "-c", FAN_STORM, str(ids["baseboard"]), str(storm)],
                                 timeout=120).returncode, 0)
        started = time.monotonic()
        self.raise_temperature(bed, ids)
        # The action log says when the reset is ordered, right before its request.
        ordered = self.assertLogged(bed, "mox action: reset ordered for event Temperature Probe of Zorek Tessarin "
                                    "Baseboard\n", LOG_NOTICE, timeout=60)
        delay = ordered.arrival - started
        print("reset ordered %.1f s after its event, behind %d e-mail events" % (delay, storm))
        self.assertLess(delay, 12)
        if testbed.piece("MOX_OBX_PRELOAD"):
            self.assertTrue(testbed.wait_until(lambda: any(l.startswith("watchdog set:") for l in bed.obx_log()), 5),
                            "no reset reached the controller: %r" % mox.stderr.data)
        # The alerts keep failing one by one on the sender, each with its line, not on the worker.
        self.assertLogged(bed, lambda m: "Unable to connect to SMTP server[127.0.0.1]" in m, 6, timeout=0)
        # A stop does not wait for them: it counts what was not sent.
        mox.signal(signal.SIGTERM)
        self.assertEqual(mox.wait(15), 0)
        self.assertLogged(bed, lambda m: re.fullmatch(r"MOX - stopping: [1-9]\d* e-mail alerts were not sent\n", m)
                          is not None, LOG_WARNING, timeout=0)


if __name__ == "__main__":
    import unittest
    unittest.main()
