# Real fleet peers inside a testbed's network namespace: clustered
# Alertmanager peers from Debian's prometheus-alertmanager, the node exporter
# from prometheus-node-exporter reading a textfile directory, and a peer that
# accepts connections and never answers. Run as a program inside the
# namespace, `fleetpeers.py get URL` prints the body of a GET (the test itself
# runs outside the namespace, where 127.0.0.1 is another host's).

import json
import os
import shutil
import sys
import urllib.request

ALERTMANAGER = "prometheus-alertmanager"
NODE_EXPORTER = "prometheus-node-exporter"
HERE = os.path.dirname(os.path.abspath(__file__))


def require(program):
    # Missing peers fail loudly: CI installs them (scripts/setup.sh).
    if shutil.which(program) is None:
        raise AssertionError("%s is not installed (scripts/setup.sh installs it)" % program)
    return shutil.which(program)


def get(bed, url, timeout=5):
    # (status, body) of a GET inside the testbed's namespace; status 0 when it failed.
    done = bed.run([sys.executable, os.path.join(HERE, "fleetpeers.py"), "get", url], timeout=timeout + 5)
    status, _, body = done.stdout.decode().partition("\n")
    return (int(status) if status.isdigit() else 0), body


def wait_ready(bed, url, process, timeout=20):
    from testbed import wait_until
    if not wait_until(lambda: get(bed, url, 2)[0] == 200 or not process.running(), timeout, 0.1) or not process.running():
        raise AssertionError("%s not ready: %r" % (url, process.stderr.data[-2000:]))


class Alertmanager:
    # One peer: web port `port`, cluster port `port + 1`, gossiping with `peers`
    # (the web ports of the others).

    def __init__(self, bed, port, peers=()):
        self.bed, self.port, self.peers, self.process = bed, port, list(peers), None
        self.url = "http://127.0.0.1:%d" % port
        self.config = bed.write("scratch", "alertmanager.yml", 'route:\n  receiver: "null"\nreceivers:\n  - name: "null"\n')

    def start(self):
        storage = os.path.join(self.bed.paths["scratch"], "am%d" % self.port)
        os.makedirs(storage, exist_ok=True)
        args = [require(ALERTMANAGER), "--config.file=" + self.config, "--storage.path=" + storage,
                "--web.listen-address=127.0.0.1:%d" % self.port,
                "--cluster.listen-address=127.0.0.1:%d" % (self.port + 1),
                "--cluster.advertise-address=127.0.0.1:%d" % (self.port + 1)]
        args += ["--cluster.peer=127.0.0.1:%d" % (p + 1) for p in self.peers]
        self.process = self.bed.spawn(args)
        wait_ready(self.bed, self.url + "/-/ready", self.process)
        return self

    def stop(self):
        self.process.kill()

    def alerts(self):
        # The alerts the peer holds now (GET /api/v2/alerts): active ones.
        status, body = get(self.bed, self.url + "/api/v2/alerts")
        if status != 200:
            raise AssertionError("GET %s/api/v2/alerts: %d %s" % (self.url, status, body))
        return json.loads(body)


def cluster(bed, ports=(9093, 9095)):
    # Peers of one cluster on 127.0.0.1, started.
    return [Alertmanager(bed, p, [q for q in ports if q != p]).start() for p in ports]


def node_exporter(bed, directory, port=9100):
    process = bed.spawn([require(NODE_EXPORTER), "--collector.disable-defaults", "--collector.textfile",
                         "--collector.textfile.directory=" + directory, "--web.listen-address=127.0.0.1:%d" % port])
    wait_ready(bed, "http://127.0.0.1:%d/metrics" % port, process)
    return "http://127.0.0.1:%d/metrics" % port


def hung_peer(bed, port):
    # Completes connections (the kernel's backlog) and never reads or answers.
    code = ("import socket,sys,time\ns=socket.socket()\ns.bind(('127.0.0.1',%d))\ns.listen(64)\n"
            "print('ready',flush=True)\ntime.sleep(3600)\n" % port)
    process = bed.spawn([sys.executable, "-c", code])
    if not process.stdout.wait_for(b"ready", 10):
        raise AssertionError("the hung peer did not start")
    return "http://127.0.0.1:%d" % port


if __name__ == "__main__" and sys.argv[1:2] == ["get"]:
    try:
        with urllib.request.urlopen(sys.argv[2], timeout=5) as answer:
            print(answer.status)
            print(answer.read().decode())
    except Exception as e:
        print(0)
        print(e)
