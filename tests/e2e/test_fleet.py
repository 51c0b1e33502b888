# The daemon in the fleet: its alerts on real Alertmanager peers (Debian's
# prometheus-alertmanager, clustered on 127.0.0.1) and its metrics through the
# real node exporter, in the testbed's network namespace.

import os
import re
import socket
import time

import fleetpeers
from test_events import RESET, TEMPERATURE_LINE, EventBedCase
from testbed import LOG_NOTICE, LOG_WARNING, require, wait_until

HOST = socket.gethostname()
LABELS = {"alertname": "Temperature Critical", "severity": "critical", "instance": HOST, "job": "mox",
          "component": "Zorek Tessarin Baseboard", "group": "Temperature Probe", "row": "CPU 1"}
BODY = ("Check Temperature Probe at server %s\nEvent Type:Temperature Critical\nEvent Severity:Critical\n"
        "Component:Zorek Tessarin Baseboard\nGroup:Temperature Probe\nInstance:CPU 1\n" % HOST)


class FleetTest(EventBedCase):

    def fleet_bed(self, name, urls, extra=""):
        config = "actionlog = true\n" + "".join("alertmanager = %s\n" % u for u in urls) + extra
        return self.event_bed(name, config=config)

    def until_alerts(self, peers, rows, timeout):
        # Seconds until every peer holds exactly the alerts of `rows`; None when not in time.
        start = time.monotonic()
        seen = lambda: all(sorted(a["labels"]["row"] for a in p.alerts()) == rows for p in peers)
        return time.monotonic() - start if wait_until(seen, timeout, 0.02) else None

    def set_temperature(self, bed, ids, event_type, severity):
        bed.dmictl("set", ids["baseboard"], 20, 1, str(event_type))
        bed.dmictl("set", ids["baseboard"], 20, 2, str(severity))

    def test_critical_alert_on_both_peers_ended_by_its_return_to_normal_and_counted(self):
        bed, mox, ids, _ = self.fleet_bed("fleet", ["http://127.0.0.1:9093", "http://127.0.0.1:9095"],
                                          "metrics_file = /var/lib/mox/mox.prom\n")
        peers = fleetpeers.cluster(bed)
        self.critical_temperature(bed, ids, [])
        self.raise_temperature(bed, ids)
        self.assertIsNotNone(self.until_alerts(peers, ["CPU 1"], 20), mox.stderr.data)
        for peer in peers:
            (alert,) = peer.alerts()
            self.assertEqual(alert["labels"], LABELS)
            self.assertEqual(alert["annotations"], {"summary": TEMPERATURE_LINE.rstrip("\n"), "description": BODY})
        # The temperature returned to normal (severity OK) ends it on both.
        self.set_temperature(bed, ids, 1, 4)
        self.raise_temperature(bed, ids)
        self.assertIsNotNone(self.until_alerts(peers, [], 20), [p.alerts() for p in peers])
        # What the node exporter reads of the metrics file.
        metrics = fleetpeers.node_exporter(bed, bed.paths["state"])
        wanted = ['mox_events_total{kind="standard",severity="critical"} 1',
                  'mox_events_total{kind="standard",severity="ok"} 1', 'mox_actions_total{action="LogEvent"} 2',
                  "node_textfile_scrape_error 0", 'mox_build_info{version="%s"} 1' % os.environ.get("MOX_VERSION",
                                                                                                   "2.93")]
        body = lambda: fleetpeers.get(bed, metrics)[1]
        self.assertTrue(wait_until(lambda: all(w in body() for w in wanted), 10, 0.2), body())
        self.assertRegex(body(), r'mox_alerts_sent_total\{peer="http://127.0.0.1:9093"\} [1-9]')

    def test_peers_down_then_started_and_a_hung_peer_never_hold_the_worker(self):
        # Both peers down while the event happens: one warning each, then the alert once they start.
        urls = ["http://127.0.0.1:9093", "http://127.0.0.1:9095"]
        bed, mox, ids, _ = self.fleet_bed("fleetdown", urls)
        self.critical_temperature(bed, ids, [])
        self.raise_temperature(bed, ids)
        down = "Alertmanager %s unreachable: .*; 1 alerts wait, retried with back-off\n"
        for url in urls:
            self.assertLogged(bed, lambda m, u=url: re.fullmatch(down % re.escape(u), m) is not None, LOG_WARNING,
                              timeout=20)
        peers = fleetpeers.cluster(bed)
        self.assertIsNotNone(self.until_alerts(peers, ["CPU 1"], 40))
        for url in urls:
            self.assertLogged(bed, "Alertmanager %s reachable again\n" % url, LOG_NOTICE, timeout=10)
        self.assertEqual(len([e for e in bed.log.since(0) if "unreachable" in e.message]), 2)

        # One peer hung (it accepts and never answers): the other has the alert at once, and the reset
        # of the same event is ordered at once.
        bed, mox, ids, _ = self.fleet_bed("fleethung", ["http://127.0.0.1:9097", "http://127.0.0.1:9093"])
        hung = fleetpeers.hung_peer(bed, 9097)
        peer = fleetpeers.Alertmanager(bed, 9093).start()
        self.critical_temperature(bed, ids, [RESET])
        started = time.monotonic()
        self.raise_temperature(bed, ids)
        ordered = self.assertLogged(bed, "mox action: reset ordered for event Temperature Probe of Zorek Tessarin "
                                    "Baseboard\n", LOG_NOTICE, timeout=10).arrival - started
        took = self.until_alerts([peer], ["CPU 1"], 10)
        print("with a hung peer: alert on the other after %.2f s, reset ordered after %.2f s" % (took, ordered))
        self.assertLess(took, 2.0)  # far inside the hung request's 5 s deadline
        self.assertLess(ordered, 2.0)
        # What mox --check and mox --explain tell of it.
        mox_bin = require("MOX_BIN", "the mox daemon")
        check = bed.run([mox_bin, "--check"], timeout=30).stdout.decode()
        self.assertIn("warning Alertmanager %s not ready (%s/-/ready): Operation timed out after " % (hung, hung),
                      check)
        self.assertIn("ok Alertmanager http://127.0.0.1:9093 answers http://127.0.0.1:9093/-/ready: ready\n", check)
        explain = bed.run([mox_bin, "--explain", str(ids["baseboard"]), "20", "--instance", "2", "-k", "1"])
        explain = explain.stdout.decode()
        self.assertIn('alert labels: alertname="Temperature Critical" component="Zorek Tessarin Baseboard" '
                      'group="Temperature Probe" instance="%s" job="mox" row="CPU 1" severity="critical"\n' % HOST,
                      explain)

    def test_a_restart_sends_the_open_alert_again_until_its_hold(self):
        bed, mox, ids, _ = self.fleet_bed("fleetstate", ["http://127.0.0.1:9193", "http://127.0.0.1:9195"],
                                          "alertmanager_hold = 25\n")
        self.critical_temperature(bed, ids, [])
        self.raise_temperature(bed, ids)
        self.assertLogged(bed, lambda m: "unreachable" in m, LOG_WARNING, timeout=20)
        mox.signal(15)
        self.assertEqual(mox.wait(20), 0)
        # Peers that never heard of it: the restarted daemon brings it from its state file.
        peers = fleetpeers.cluster(bed, (9193, 9195))
        started = time.monotonic()
        mox = bed.start_mox()
        self.assertIsNotNone(self.until_alerts(peers, ["CPU 1"], 20), mox.stderr.data)
        # The hold after its last occurrence (the daemon lives 10 s at least) ends it.
        self.assertIsNotNone(self.until_alerts(peers, [], 40))
        self.assertGreater(time.monotonic() - started, 5)
