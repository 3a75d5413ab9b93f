"""The demo server of `make run`: a demo account with stores that hold sample files, and the state
kept in a folder so that it survives a restart.

Options (both off by default, so tests see the plain server):
  --demo               seed the demo account (demo / demo) with its stores and sample files; also
                       after /__peer/reset
  --state-dir DIR      load the state from DIR at start (when it holds one) and write it back there
                       after every change: state.pickle (everything but the blocks, written whole
                       through a temporary file and a rename) and blocks/<name> (one file a block)

The state is written by a thread of its own at most every SAVE_DELAY seconds after a request, and
once more when the server is stopped (SIGTERM, or Ctrl-C in a terminal). Requests wait for a save
only while the server forks: a child process writes the state it holds.
"""

import argparse
import atexit
import os
import pickle
import signal
import sys
import threading

import routes_00common as C

S = C.S

DEMO_ACCOUNT = "demo"
DEMO_PASSWORD = "demo"
SAVE_DELAY = 0.3

# (store name, type, [(path, text)]); the demo user's private store is made with the account.
DEMO_STORES = [
    ("demo private", "private", [
        ("Welcome.txt", "Welcome to Velto Drive.\nEverything you put on this drive is kept on the demo server.\n"),
        ("Notes/todo.md", "# To do\n\n- try the drive\n- edit this file\n"),
    ]),
    ("Team Projects", "cooperative", [
        ("Roadmap.md", "# Roadmap\n\n1. Mount the drive\n2. Share a folder\n"),
        ("Designs/colors.csv", "name,hex\nsky,#5DADE2\nleaf,#58D68D\n"),
    ]),
    ("Company Docs", "public", [
        ("Handbook.txt", "The company handbook.\n" * 40),
    ]),
]


def _options(peer):
    ap = argparse.ArgumentParser(add_help=False)
    ap.add_argument("--demo", action="store_true")
    ap.add_argument("--state-dir")
    opts, peer.args = ap.parse_known_args(peer.args)
    return opts


def seed_demo(st):
    with st.lock:
        user = st.add_user(DEMO_ACCOUNT, DEMO_PASSWORD, name="Demo User")
        for name, type_, files in DEMO_STORES:
            store = next((s for s in st.stores.values() if s["name"] == name), None)
            if store is None:
                store = st.create_store(name, user["id"], type_)
            if user["id"] not in store["members"]:
                store["members"].append(user["id"])
            for path, text in files:
                parent = S.ROOT_ID
                parts = path.split("/")
                for folder in parts[:-1]:
                    found = [n for n in st.children(store["id"], parent) if n["name"] == folder]
                    parent = found[0]["id"] if found else st.add_node(store["id"], parent, folder, 0, user["id"])["id"]
                data = text.encode("utf-8")
                cluster, _ = st.put_cluster([data])
                st.add_node(store["id"], parent, parts[-1], 1, user["id"], size=len(data), cluster=cluster)


class Keeper:
    """Loads the state from the folder and writes it back after changes."""

    def __init__(self, peer, folder):
        self.peer = peer
        self.folder = folder
        self.blocks = os.path.join(folder, "blocks")
        self.saved_blocks = set()
        self.dirty = threading.Event()
        self.save_lock = threading.Lock()
        os.makedirs(self.blocks, exist_ok=True)

    def load(self):
        path = os.path.join(self.folder, "state.pickle")
        if not os.path.exists(path):
            self.save()
            return
        with open(path, "rb") as f:
            saved = pickle.load(f)
        blocks = {}
        for name in saved.pop("block_names"):
            with open(os.path.join(self.blocks, name), "rb") as f:
                blocks[name] = f.read()
        st = self.peer.state
        with st.lock:
            vars(st).update(saved)
            st.blocks = blocks
            st.host_base = self.peer.host_base
        self.saved_blocks = set(blocks)

    def save(self):
        """Writes the state as it is now. The state is held still only for a fork: a child process
        writes its copy while the server goes on serving (pickling it took a tenth of a second)."""
        st = self.peer.state
        with self.save_lock:
            with st.lock:
                blocks = dict(st.blocks)
                try:
                    pid = os.fork()
                except OSError:
                    pid = None
                if pid is None:
                    data = self._pickled(st, blocks)
                elif pid == 0:
                    self._child_write(st, blocks)
            if pid is None:
                self._write_all(blocks, data)
            else:
                _, status = os.waitpid(pid, 0)
                if not os.WIFEXITED(status) or os.WEXITSTATUS(status) != 0:
                    raise OSError("the state writer ended with status %d" % status)
            self.saved_blocks |= set(blocks)
            for name in self.saved_blocks - set(blocks):
                try:
                    os.remove(os.path.join(self.blocks, name))
                except FileNotFoundError:
                    pass
            self.saved_blocks &= set(blocks)

    @staticmethod
    def _pickled(st, blocks):
        fields = {k: v for k, v in vars(st).items() if k not in ("lock", "blocks", "host_base")}
        # The block list goes with the rest: a state never names a block that isn't written.
        fields["block_names"] = sorted(blocks)
        return pickle.dumps(fields, protocol=pickle.HIGHEST_PROTOCOL)

    def _write_all(self, blocks, data):
        for name, value in blocks.items():
            if name not in self.saved_blocks:
                self._write(os.path.join(self.blocks, name), value)
        self._write(os.path.join(self.folder, "state.pickle"), data)

    def _child_write(self, st, blocks):
        """In the forked child: the server's connections are not its own; it writes and ends."""
        code = 1
        try:
            os.closerange(3, 1 << 16)
            self._write_all(blocks, self._pickled(st, blocks))
            code = 0
        except BaseException as e:  # noqa: B036 - the child must end here whatever happens
            try:
                print("demo state not saved: %s" % e, file=sys.stderr, flush=True)
            except BaseException:
                pass
        finally:
            os._exit(code)

    @staticmethod
    def _write(path, data):
        tmp = os.path.join(os.path.dirname(path), "." + os.path.basename(path) + ".tmp")
        with open(tmp, "wb") as f:
            f.write(data)
            f.flush()
            os.fsync(f.fileno())
        os.replace(tmp, path)

    def run(self):
        while True:
            self.dirty.wait()
            threading.Event().wait(SAVE_DELAY)
            self.dirty.clear()
            try:
                self.save()
            except Exception as e:  # a failed write must not stop the server; the next change retries
                print("demo state not saved: %s" % e, file=sys.stderr, flush=True)

    def watch(self):
        """Every request may change the state: each one schedules a save."""
        dispatch = self.peer.dispatch

        def dispatch_and_keep(req):
            try:
                return dispatch(req)
            finally:
                self.dirty.set()
        self.peer.dispatch = dispatch_and_keep
        reset = self.peer.reset

        def reset_and_keep():
            reset()
            self.dirty.set()
        self.peer.reset = reset_and_keep
        threading.Thread(target=self.run, daemon=True).start()

        def stop(signum, frame):
            self.save()
            os._exit(0)
        signal.signal(signal.SIGTERM, stop)
        atexit.register(self.save)


def register(peer):
    opts = _options(peer)
    if opts.demo:
        peer.on_reset(seed_demo)
    if opts.state_dir:
        keeper = Keeper(peer, os.path.abspath(opts.state_dir))

        def ready():
            keeper.load()
            keeper.watch()
        peer.ready_hooks.append(ready)
