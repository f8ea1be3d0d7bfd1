# SPDX-License-Identifier: MIT
# Helpers for the tests of the quenz program: the programs' paths (from the environment that
# ctest sets), runs with standard input given as bytes or fed in random chunks, runs on a
# pseudo-terminal, and generated data from fixed seeds. Relies on Python's standard library.
import os
import pty
import random
import select
import shutil
import subprocess
import tempfile
import time
import unittest

QUENZ = os.environ.get("QUENZ", "")
QUEN = os.environ.get("QUEN", "")
SOURCE = os.environ.get("QUEN_SOURCE_DIR", os.path.dirname(os.path.dirname(os.path.dirname(
    os.path.abspath(__file__)))))
BIN = os.path.dirname(QUENZ)


def text(size, seed):
    """size bytes of text-like data: words of a small vocabulary, from a fixed seed."""
    rng = random.Random(seed)
    words = [bytes(rng.choice(b"abcdefghijklmnopqrstuvwxyz") for _ in range(rng.randint(1, 9)))
             for _ in range(300)]
    out = bytearray()
    while len(out) < size:
        out += rng.choice(words) + rng.choice([b" ", b" ", b" ", b", ", b".\n"])
    return bytes(out[:size])


def noise(size, seed):
    rng = random.Random(seed)
    return bytes(rng.getrandbits(8) for _ in range(size))


class Result:
    def __init__(self, status, out, err):
        self.status, self.out, self.err = status, out, err.decode("utf-8", "replace")

    def __repr__(self):
        return "status %d, %d bytes out, stderr %r" % (self.status, len(self.out), self.err)


def run(args, input=b"", cwd=None, env=None, program=None):
    """Runs quenz (or program) with args; standard input is input. Signals reset to their
    default action in the child, SIGPIPE included."""
    full_env = dict(os.environ)
    full_env.pop("QUEN_THREADS", None)
    full_env.update(env or {})
    p = subprocess.run([program or QUENZ] + list(args), input=input, cwd=cwd, env=full_env,
                       stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=120)
    return Result(p.returncode, p.stdout, p.stderr)


def run_chunked(args, data, seed, cwd=None, pause=0.0, sizes=(1, 3, 512, 4096, 65536)):
    """Runs quenz with data fed to standard input in chunks of random sizes (pause seconds
    after each), and its output read in random chunks too."""
    rng = random.Random(seed)
    p = subprocess.Popen([QUENZ] + list(args), stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                         stderr=subprocess.PIPE, cwd=cwd)
    out, err = bytearray(), bytearray()
    pos = 0
    fds = {p.stdout.fileno(): out, p.stderr.fileno(): err}
    stdin_open = True
    if not data:
        p.stdin.close()
        stdin_open = False
    while fds:
        wlist = [p.stdin.fileno()] if stdin_open else []
        readable, writable, _ = select.select(list(fds), wlist, [], 60)
        if not readable and not writable:
            p.kill()
            raise AssertionError("quenz stalled")
        for fd in readable:
            chunk = os.read(fd, rng.choice([1, 7, 100, 4096, 65536]))
            if chunk:
                fds[fd] += chunk
            else:
                del fds[fd]
        if writable:
            n = rng.choice(sizes)
            pos += os.write(p.stdin.fileno(), data[pos:pos + n])
            time.sleep(pause)
            if pos >= len(data):
                p.stdin.close()
                stdin_open = False
    p.stdout.close()
    p.stderr.close()
    return Result(p.wait(timeout=60), bytes(out), bytes(err))


def run_on_terminal(args, stdin_tty, stdout_tty, stderr_tty=False, input=b"", cwd=None,
                    pieces=1, pause=0.0):
    """Runs quenz with the chosen standard streams on a pseudo-terminal (its other streams on
    pipes); input goes to a piped standard input in pieces, pause seconds apart. Returns the
    Result, with what the terminal showed appended to err."""
    master, slave = pty.openpty()
    streams = {}
    streams["stdin"] = slave if stdin_tty else subprocess.PIPE
    streams["stdout"] = slave if stdout_tty else subprocess.PIPE
    streams["stderr"] = slave if stderr_tty else subprocess.PIPE
    p = subprocess.Popen([QUENZ] + list(args), cwd=cwd, **streams)
    os.close(slave)
    if not stdin_tty:
        try:
            step = max(1, -(-len(input) // pieces))
            for at in range(0, len(input), step):
                if at:
                    time.sleep(pause)
                p.stdin.write(input[at:at + step])
                p.stdin.flush()
            p.stdin.close()
        except BrokenPipeError:
            pass  # it refused to run
    shown = bytearray()
    out = p.stdout.read() if not stdout_tty else b""
    err = p.stderr.read() if not stderr_tty else b""
    status = p.wait(timeout=60)
    for stream in (p.stdout, p.stderr):
        if stream is not None:
            stream.close()
    while True:
        ready, _, _ = select.select([master], [], [], 0.2)
        if not ready:
            break
        try:
            chunk = os.read(master, 65536)
        except OSError:
            break
        if not chunk:
            break
        shown += chunk
    os.close(master)
    return Result(status, out, err + bytes(shown))


class Scratch(unittest.TestCase):
    """A test case with a fresh directory, self.dir, removed afterwards."""

    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="quenz-test-")

    def tearDown(self):
        shutil.rmtree(self.dir, ignore_errors=True)

    def path(self, name):
        return os.path.join(self.dir, name)

    def write(self, name, data):
        with open(self.path(name), "wb") as f:
            f.write(data)

    def read(self, name):
        with open(self.path(name), "rb") as f:
            return f.read()

    def listing(self):
        return sorted(os.listdir(self.dir))

    def quen(self, *args, status=0):
        """Runs the console program quen in the scratch directory and checks its status."""
        r = run(args, cwd=self.dir, program=QUEN)
        self.assertEqual(r.status, status, r)
        return r

    def quenz(self, *args, **kw):
        kw.setdefault("cwd", self.dir)
        return run(args, **kw)
