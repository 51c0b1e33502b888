# Alerts into real Alertmanager peers and metrics through the real node
# exporter, from the fleet sender and the metrics writer (driven by
# fleet_driver), in the testbed's network namespace.

import json
import os
import re
import subprocess
import time

import fleetpeers
from testbed import BedTestCase, require, wait_until

CRITICAL = "a|Temperature Critical|critical|Zorek Tessarin Baseboard|Temperature Probe|CPU %d"
LABELS = {"alertname": "Temperature Critical", "severity": "critical", "instance": "testhost", "job": "mox",
          "component": "Zorek Tessarin Baseboard", "group": "Temperature Probe", "row": "CPU 1"}
LOG_WARNING, LOG_NOTICE = 4, 5


class Fleet(BedTestCase):
    def driver(self, bed, urls, hold=3600, resend=60000, metrics="-", state="state/alerts.json"):
        state = os.path.join(bed.paths["scratch"], state)
        os.makedirs(os.path.dirname(state), exist_ok=True)
        driver = bed.spawn([require("MOX_FLEET_DRIVER", "the fleet driver"), state, str(hold), str(resend), metrics]
                           + urls, stdin=subprocess.PIPE)
        self.assertTrue(driver.stdout.wait_for(b"started 0\n", 30), driver.stdout.data)
        return driver

    def send(self, driver, *lines):
        for line in lines:
            driver.popen.stdin.write((line + "\n").encode())
        driver.popen.stdin.flush()

    def logged(self, driver, priority, pattern):
        return re.findall(r"^log %d (%s)$" % (priority, pattern), driver.stdout.data.decode(), re.M)

    def until_alerts(self, peers, rows, timeout):
        # Seconds until every peer holds exactly the alerts of `rows` (None: not in time).
        start = time.monotonic()
        seen = lambda: all(sorted(a["labels"]["row"] for a in p.alerts()) == rows for p in peers)
        return time.monotonic() - start if wait_until(seen, timeout, 0.02) else None

    def test_alert_on_both_peers_sent_again_ended_and_counted(self):
        bed = self.bed("fleet")
        peers = fleetpeers.cluster(bed)
        textfiles = os.path.join(bed.paths["scratch"], "textfile")
        os.mkdir(textfiles)
        driver = self.driver(bed, [p.url for p in peers], resend=1000, metrics=textfiles + "/mox.prom")
        self.send(driver, CRITICAL % 1, "e")
        took = self.until_alerts(peers, ["CPU 1"], 10)
        self.assertIsNotNone(took, [p.alerts() for p in peers])
        print("visible on both peers after %.0f ms (polled)" % (took * 1000))
        alert = peers[1].alerts()[0]
        print(json.dumps(alert, indent=1))
        for peer in peers:
            (got,) = peer.alerts()
            self.assertEqual(got["labels"], LABELS)
            self.assertEqual(got["annotations"], {"summary": "TYPE:Temperature Critical ROW:CPU 1",
                                                  "description": "Check Temperature Probe\nEvent Type:Temperature Critical"})
        # Sent again while open: the peer's updatedAt moves on.
        self.assertTrue(wait_until(lambda: peers[1].alerts()[0]["updatedAt"] != alert["updatedAt"], 5, 0.2))
        # The same event again is the same alert; OK ends the alerts of its row only.
        self.send(driver, CRITICAL % 1, CRITICAL % 2, "e")
        self.assertIsNotNone(self.until_alerts(peers, ["CPU 1", "CPU 2"], 10))
        self.send(driver, "o|Zorek Tessarin Baseboard|Temperature Probe|CPU 1")
        self.assertIsNotNone(self.until_alerts(peers, ["CPU 2"], 10), [p.alerts() for p in peers])
        took = [int(t) for t in re.findall(rb"^submitted (\d+)$", driver.stdout.data, re.M)]
        self.assertEqual(len(took), 4)
        print("fleetSubmit took %s us" % took)
        # The node exporter reads the metrics file.
        metrics = fleetpeers.node_exporter(bed, textfiles)
        wanted = ['mox_events_total{kind="standard",severity="critical"} 2', "node_textfile_scrape_error 0",
                  'mox_alerts_sent_total{peer="http://127.0.0.1:9093"}', 'mox_build_info{version="%s"} 1'
                  % os.environ.get("MOX_VERSION", "2.93")]
        body = lambda: fleetpeers.get(bed, metrics)[1]
        self.assertTrue(wait_until(lambda: all(w in body() for w in wanted), 10, 0.2), body())
        self.assertEqual(self.logged(driver, LOG_WARNING, ".*"), [])

    def test_peers_down_then_started_get_the_alert_one_line_each_way(self):
        bed = self.bed("fleetdown")
        urls = ["http://127.0.0.1:9093", "http://127.0.0.1:9095"]
        driver = self.driver(bed, urls)
        self.send(driver, CRITICAL % 1)
        down = lambda: [self.logged(driver, LOG_WARNING, "Alertmanager %s unreachable: .*; 1 alerts wait, retried "
                                                         "with back-off" % re.escape(u)) for u in urls]
        self.assertTrue(wait_until(lambda: all(down()), 15, 0.1), driver.stdout.data)
        time.sleep(3)  # retried meanwhile, never logged again
        peers = fleetpeers.cluster(bed)
        self.assertIsNotNone(self.until_alerts(peers, ["CPU 1"], 40), driver.stdout.data)
        back = lambda: [self.logged(driver, LOG_NOTICE, "Alertmanager %s reachable again" % re.escape(u)) for u in urls]
        self.assertTrue(wait_until(lambda: all(back()), 10, 0.1), driver.stdout.data)
        self.assertEqual([len(d) for d in down()] + [len(b) for b in back()], [1, 1, 1, 1], driver.stdout.data)

    def test_hung_peer_holds_no_other(self):
        bed = self.bed("fleethung")
        hung = fleetpeers.hung_peer(bed, 9097)
        peer = fleetpeers.Alertmanager(bed, 9093).start()
        driver = self.driver(bed, [hung, peer.url])
        for row in (1, 2):
            self.send(driver, CRITICAL % row)
            took = self.until_alerts([peer], ["CPU %d" % r for r in range(1, row + 1)], 10)
            print("alert %d on the answering peer after %.0f ms, the other hung" % (row, took * 1000))
            self.assertLess(took, 2.0)  # far inside the hung request's 5 s deadline
        warning = "Alertmanager %s unreachable: Operation timed out after .*; 2 alerts wait, retried with back-off"
        self.assertTrue(wait_until(lambda: self.logged(driver, LOG_WARNING, warning % hung), 15, 0.1),
                        driver.stdout.data)
        # What mox --check prints: each peer's /-/ready, the credentials file, the metrics directory.
        bed.write("scratch", "am.pw", "mox:secret\n", 0o644)
        check = bed.run([require("MOX_FLEET_DRIVER", "the fleet driver"), "--check", bed.paths["scratch"] + "/m.txt",
                         bed.paths["scratch"] + "/am.pw", hung, peer.url], timeout=30).stdout.decode().splitlines()
        check = [re.sub(r"(credentials file|metrics file) /\S*/", r"\1 ", c) for c in check]
        self.assertEqual([re.sub(r"after 50\d\d milli", "after 5000 milli", c) for c in check], [
            "error credentials file am.pw refused: group or others may read or write it (only root may: chmod 600); "
            "alerts would go without authentication",
            "warning Alertmanager %s not ready (%s/-/ready): Operation timed out after 5000 milliseconds with 0 bytes "
            "received" % (hung, hung), "ok Alertmanager %s answers %s/-/ready: ready" % (peer.url, peer.url),
            "ok metrics file m.txt: its directory takes the file",
            "warning metrics file m.txt: the node exporter's textfile collector reads only names ending in .prom"])

    def test_restart_sends_the_open_alerts_again_until_the_hold(self):
        bed = self.bed("fleetstate")
        first = fleetpeers.cluster(bed)
        driver = self.driver(bed, [p.url for p in first])
        self.send(driver, CRITICAL % 1)
        self.assertIsNotNone(self.until_alerts(first, ["CPU 1"], 10))
        self.send(driver, "q")
        self.assertEqual(driver.wait(20), 0)
        for peer in first:
            peer.stop()
        # New peers that never heard of it: the restarted sender brings it.
        second = fleetpeers.cluster(bed, (9193, 9195))
        started = time.monotonic()
        driver = self.driver(bed, [p.url for p in second], hold=8)
        self.assertIsNotNone(self.until_alerts(second, ["CPU 1"], 10), driver.stdout.data)
        # The hold after its last occurrence ends it.
        self.assertIsNotNone(self.until_alerts(second, [], 20))
        self.assertGreater(time.monotonic() - started, 3)
