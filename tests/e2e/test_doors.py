"""The provider's doors tried as a local attacker would: who its control socket
serves, what a request and a MIF file may hold, the files it reads for a caller,
the database path and the files in it, and the ids of the command lines."""

import contextlib
import os
import socket
import stat
import struct
import sys

from test_events import EventBedCase
from testbed import AS_USER, require

word = lambda *values: struct.pack("<%dI" % len(values), *values)
# Requests beyond the bounds (128 arguments, 128 KiB each, 256 KiB in all) and the refusal of each.
REQUESTS = [(word(1 << 20), "1048576 arguments (at most 128)"),
            (word(1, 1 << 21), "an argument of 2097152 bytes (at most 131072)"),
            (word(3) + (word(100000) + b"x" * 100000) * 3, "more than 262144 bytes in all")]
# A table of `rows` rows taking its string from the template: under 1 MiB of text with 90000 rows each
# copying 60000 bytes, or one that would take 15 MiB once its strings were set to their size.
TABLE = """start component
    name = "Table"
    start group
        name = "T"
        class = "Bomb|T|001"
        key = 1
        start attribute
            name = "K"
            id = 1
            type = integer
        end attribute
        start attribute
            name = "S"
            id = 2
            type = displaystring(65535)
            value = "%s"
        end attribute
    end group
    start table
        name = "T"
        class = "Bomb|T|001"
        id = 2
%s    end table
end component
"""
table = lambda value, rows: TABLE % (value, "".join("{%d}\n" % i for i in range(1, rows + 1)))
# Listens on argv[1] and never answers, as a socket another user planted where a client looks.
LISTEN = """import socket, sys, time
s = socket.socket(socket.AF_UNIX); s.bind(sys.argv[1]); s.listen(1); print("ready", flush=True); time.sleep(60)"""
# Ids out of range on the command lines: never wrapped to an id in range (component 1, group 20).
EXPLAIN_IDS = [["4294967297", "20"], ["-4294967295", "20"], ["1", "4294967316"]]
DMICTL_IDS = [["groups", "4294967297"], ["groups", "-18446744073709551615"], ["rows", "1", "4294967316"]]


def ask(path, request):
    # Sends raw bytes as a request: the reply's exit code and text, or (None, "") when none came.
    reply = b""
    with socket.socket(socket.AF_UNIX) as s, contextlib.suppress(OSError):
        s.settimeout(30)
        s.connect(path)
        with contextlib.suppress(OSError):
            s.sendall(request)
        while chunk := s.recv(65536):
            reply += chunk
    return (struct.unpack("<I", reply[:4])[0], reply[8:].decode()) if len(reply) >= 8 else (None, "")


class DoorsTest(EventBedCase):

    def test_the_running_provider_serves_its_owner_within_bounds(self):
        mox_bin, dmictl = require("MOX_BIN", "the mox daemon"), require("MOX_DMICTL", "the provider's client tool")
        bed = self.bed("doors")
        scratch, sock = bed.paths["scratch"], bed.paths["dmisp_socket"]
        board = bed.dmictl("install", os.path.join(bed.paths["mifs"], "baseboard.mif")).strip()
        mox = bed.spawn(["sh", "-c", 'umask 0; exec "$0"', mox_bin])
        self.assertTrue(bed.wait_registered(), mox.stderr.data)
        with self.subTest("the socket is 0600 under umask 0"):
            self.assertEqual(stat.S_IMODE(os.stat(sock).st_mode), 0o600)
        with self.subTest("another user is refused, even at a socket opened to all"):
            os.chmod(sock, 0o666)
            server = bed.dmictl("get", board, 1012, 1)
            code, _, err = bed.as_user("set", board, 1012, 1, "mail.example.org")
            self.assertEqual((code, err), (3, "the provider at %s serves only the owner of its database (uid 0), "
                                              "not uid 65534\n" % sock))
            self.assertEqual(bed.dmictl("get", board, 1012, 1), server)
        with self.subTest("install reads a file as its caller could, and shows nothing of one they cannot"):
            secret = bed.write("scratch", "secret", "hunter2 is the password\n", 0o600)
            os.chown(secret, 65534, 65534)
            done = bed.run(["setpriv", "--bounding-set=-dac_override,-dac_read_search", dmictl, "install", secret])
            self.assertEqual((done.returncode, done.stderr.decode()), (1, "%s: permission denied\n" % secret))
        for args in EXPLAIN_IDS:
            with self.subTest(explain=args):
                done = bed.run([mox_bin, "--explain"] + args)
                self.assertEqual((done.returncode, done.stdout), (1, b""))
                self.assertTrue(done.stderr.startswith(b"usage: mox --explain"), done.stderr)
        for args in DMICTL_IDS:
            with self.subTest(dmictl=args):
                number = next(a for a in args[1:] if len(a) > 9)
                self.assertEqual(bed.dmictl(*args, check=False),
                                 (2, "", "%s: out of range for an id (0 to 4294967295)\n" % number))
        for request, refusal in REQUESTS:
            with self.subTest(refusal):
                self.assertEqual(ask(sock, request), (2, "request refused: %s\n" % refusal))
        with self.subTest("the installed components together"):
            heavy = bed.write("scratch", "heavy.mif", table("", 230))
            done = [bed.dmictl("install", heavy, check=False) for _ in range(5)]
            self.assertEqual([code for code, _, _ in done], [0, 0, 0, 0, 1])
            self.assertEqual(done[-1][2], "%s: the installed components would take more than 67108864 bytes; "
                                          "refusing it\n" % bed.paths["db"])
        big = os.path.join(scratch, "big.mif")
        with open(big, "w") as f:
            f.truncate(3 << 30)
        bomb = bed.write("scratch", "bomb.mif", table("x" * 60000, 90000))
        for path, refusal in ((big, ": larger than 1048576 bytes; refusing it"),
                              (bomb, ":19: the component would take more than 16777216 bytes; refusing it")):
            with self.subTest(path):
                self.assertEqual(bed.dmictl("install", path, check=False), (1, "", path + refusal + "\n"))
        self.assertTrue(mox.running(), mox.stderr.data)
        self.assertIn("\tZorek Tessarin Baseboard\n", bed.dmictl("list"))

    def test_the_database_path_and_its_files_are_checked(self):
        bed = self.bed("paths")
        s = bed.paths["scratch"]
        path = lambda *names: os.path.join(s, *names)
        for name, mode, owner in (("sticky", 0o1777, 0), ("target", 0o700, 0), ("shared", 0o775, 0),
                                  ("theirs", 0o755, 65534), ("linked", 0o700, 0)):
            os.mkdir(path(name))
            os.chmod(path(name), mode)
            os.chown(path(name), owner, owner)
        # Planted by another user in a directory all may write to (as in /tmp).
        for link, target in (("db", path("target")), ("up", s)):
            os.symlink(target, path("sticky", link))
            os.lchown(path("sticky", link), 65534, 65534)
        precious = bed.write("scratch", "precious", "precious\n")
        os.link(precious, path("linked", "lock"))
        for db, at, why in ((("sticky", "db"), ("sticky", "db"), "a symbolic link"),
                            (("sticky", "up", "target"), ("sticky", "up"), "a symbolic link owned by uid 65534"),
                            (("shared", "db"), ("shared",), "writable by other users (mode 0775)"),
                            (("theirs", "db"), ("theirs",), "owned by uid 65534, neither root nor this user"),
                            (("linked",), ("linked", "lock"), "2 links"),
                            (("sticky", "mine"), None, None)):
            with self.subTest(db):
                self.assertEqual(bed.dmictl("--db", path(*db), "list", check=False)[::2],
                                 (3, "dmictl: %s: %s; refusing it\n" % (path(*at), why)) if why else (0, ""))
        os.chmod(bed.root, 0o711)
        planted = path("sticky", "planted.sock")
        # -I: that user's working directory may not resolve, and the import of socket would look there.
        listener = bed.spawn(AS_USER + [sys.executable, "-I", "-c", LISTEN, planted])
        self.assertTrue(listener.stdout.wait_for(b"ready\n", 10), listener.stderr.data)
        with self.subTest("a socket another user planted is sent nothing"):
            self.assertEqual(bed.dmictl("--socket", planted, "list", check=False)[::2],
                             (3, "the provider at %s runs as uid 65534, neither root nor this user; refusing it\n"
                              % planted))
        with self.subTest("nothing was made or written through them"):
            self.assertEqual(os.listdir(path("target")) + os.listdir(path("shared")) + os.listdir(path("theirs")), [])
            with open(precious) as f:
                self.assertEqual(f.read(), "precious\n")
        # Start-up removes the provider's own leftovers only; a directory at a temporary file's path is named.
        db = path("tmpdb")
        board = bed.dmictl("--db", db, "install", os.path.join(bed.paths["mifs"], "baseboard.mif")).strip()
        temporary = os.path.join(db, "component-%s.mif.tmp" % board)
        os.mkdir(temporary)
        for name in ("notes.tmp", "component-99.mif.tmp"):
            bed.write("scratch", os.path.join("tmpdb", name), "text\n")
        bed.dmictl("--db", db, "list")
        with self.subTest("temporary files"):
            self.assertEqual(sorted(os.listdir(db)), sorted(["lock", "component-%s.mif" % board,
                                                             os.path.basename(temporary), "notes.tmp"]))
            self.assertEqual(bed.dmictl("--db", db, "set", board, 1012, 1, "x", check=False),
                             (1, "", "cannot set the value: %s: is a directory\n" % temporary))


if __name__ == "__main__":
    import unittest
    unittest.main()
