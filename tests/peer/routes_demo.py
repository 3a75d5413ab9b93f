"""The demo server of `make run`: a demo account with stores that hold sample files, and the state
kept in a folder so that it survives a restart.

Options (both off by default, so tests see the plain server):
  --demo               seed the demo account (demo / demo) with its stores and sample files; also
                       after /__peer/reset
  --state-dir DIR      keep the state in DIR: the blocks as files, blocks/<name> (one file a block,
                       written when the block is stored, read when it is asked for: never all held in
                       memory), and everything else in state.pickle, loaded at start when it is there

state.pickle is written by a thread of its own, at most every SAVE_INTERVAL seconds while requests
come (less often for a tree that takes long to pickle), and once more when the server is stopped (SIGTERM, or Ctrl-C in a terminal): the state is
held still only while it is pickled, never for a write. A block's file is flushed to the disk before
a state that may name it is written, and a deleted block's file is removed only after a state
without it was. A folder written by the earlier form of this module (which named its blocks in
state.pickle and held them all in memory) is loaded as it stands.
"""

import argparse
import atexit
import collections.abc
import os
import pickle
import signal
import sys
import threading
import time

import routes_00common as C

S = C.S

DEMO_ACCOUNT = "demo"
DEMO_PASSWORD = "demo"
# The shortest time between two saves; a tree that takes long to pickle (requests wait meanwhile)
# is saved less often, so that pickling holds the server at most a twentieth of its time.
SAVE_INTERVAL = 2.0
SAVE_SHARE = 20
# The demo server runs for weeks: the requests it records for tests are the latest ones, without
# the blocks they carried.
RECORDED_REQUESTS = 10000
RECORDED_BODY = 64 * 1024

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


def _safe_name(name):
    """A block name that is a plain file name of the folder (names come from request paths)."""
    return bool(name) and "/" not in name and "\0" not in name and not name.startswith(".")


class BlockFiles(collections.abc.MutableMapping):
    """The blocks of the state as files of a folder, one a block, named after it. Safe to use from
    many threads without the state's lock: a block's file is replaced whole (a temporary file and a
    rename), so a reader sees the old bytes or the new ones."""

    def __init__(self, folder):
        self.folder = folder
        self.lock = threading.Lock()
        self.written = set()        # written since the last save: to be flushed before it
        self.deleted = set()        # deleted since the last save: their files go after it
        os.makedirs(folder, exist_ok=True)

    def _path(self, name):
        return os.path.join(self.folder, name)

    def _gone(self, name):
        with self.lock:
            return name in self.deleted

    def size(self, name):
        if not _safe_name(name) or self._gone(name):
            return None
        try:
            return os.stat(self._path(name)).st_size
        except (FileNotFoundError, NotADirectoryError):
            return None

    def read(self, name, lo=0, hi=None):
        if not _safe_name(name) or self._gone(name):
            return None
        try:
            with open(self._path(name), "rb") as f:
                if lo:
                    f.seek(lo)
                return f.read() if hi is None else f.read(max(0, hi - lo))
        except (FileNotFoundError, NotADirectoryError):
            return None

    def sizes(self):
        out = {}
        for name in self:
            size = self.size(name)
            if size is not None:
                out[name] = size
        return out

    def __getitem__(self, name):
        b = self.read(name)
        if b is None:
            raise KeyError(name)
        return b

    def __contains__(self, name):
        return isinstance(name, str) and self.size(name) is not None

    def __setitem__(self, name, data):
        if not _safe_name(name):
            raise ValueError("not a block name: %r" % name)
        tmp = self._path(".%s.%d.tmp" % (name, threading.get_ident()))
        with open(tmp, "wb") as f:
            f.write(data)
        with self.lock:
            os.replace(tmp, self._path(name))
            self.deleted.discard(name)
            self.written.add(name)

    def __delitem__(self, name):
        if name not in self:
            raise KeyError(name)
        with self.lock:
            self.deleted.add(name)
            self.written.discard(name)

    def pop(self, name, *default):
        """Deletes the block; its bytes are not read back: the value is None."""
        try:
            del self[name]
        except KeyError:
            if default:
                return default[0]
            raise
        return None

    def __iter__(self):
        with self.lock:
            gone = set(self.deleted)
        with os.scandir(self.folder) as it:
            names = [e.name for e in it if _safe_name(e.name) and e.name not in gone]
        return iter(names)

    def __len__(self):
        return sum(1 for _ in self)

    def take_changes(self):
        """(written, deleted) since the last call."""
        with self.lock:
            changes = (self.written, self.deleted)
            self.written, self.deleted = set(), set()
        return changes

    def flush(self, names):
        for name in names:
            try:
                fd = os.open(self._path(name), os.O_RDONLY)
            except FileNotFoundError:
                continue
            try:
                os.fsync(fd)
            finally:
                os.close(fd)
        _fsync_folder(self.folder)

    def remove(self, names):
        """Removes the files of deleted blocks that were not stored again since."""
        with self.lock:
            for name in names:
                if name in self.written or name in self.deleted:
                    continue            # stored again, or its deletion is still to be saved
                try:
                    os.remove(self._path(name))
                except FileNotFoundError:
                    pass

    def clear_all(self):
        """Every block file goes at once (a reset of the whole state)."""
        with self.lock:
            self.written.clear()
            self.deleted.clear()
            with os.scandir(self.folder) as it:
                for e in it:
                    if e.is_file():
                        os.remove(e.path)

    def remove_leftovers(self):
        """Temporary files a stopped write left behind."""
        with os.scandir(self.folder) as it:
            for e in it:
                if e.name.startswith(".") and e.name.endswith(".tmp"):
                    try:
                        os.remove(e.path)
                    except FileNotFoundError:
                        pass


def _fsync_folder(folder):
    fd = os.open(folder, os.O_RDONLY)
    try:
        os.fsync(fd)
    finally:
        os.close(fd)


class Keeper:
    """Loads the state from the folder and writes it back after changes."""

    def __init__(self, peer, folder):
        self.peer = peer
        self.folder = folder
        self.path = os.path.join(folder, "state.pickle")
        self.dirty = threading.Event()
        self.save_lock = threading.Lock()
        self.last_save = 0.0
        self.pickle_seconds = 0.0
        os.makedirs(folder, exist_ok=True)

    def files_of(self, st):
        """The state's blocks as files of the folder (those it held in memory are written there)."""
        if not isinstance(st.blocks, BlockFiles):
            files = BlockFiles(os.path.join(self.folder, "blocks"))
            for name, data in st.blocks.items():
                if name not in files:
                    files[name] = data
            st.blocks = files
        return st.blocks

    def load(self):
        files = BlockFiles(os.path.join(self.folder, "blocks"))
        files.remove_leftovers()
        if not os.path.exists(self.path):
            self.files_of(self.peer.state)
            self._limit_recording(self.peer.state)
            self.save()
            return
        started = time.monotonic()
        print("demo state: loading %s" % self.path, file=sys.stderr, flush=True)
        with open(self.path, "rb") as f:
            saved = pickle.load(f)
        # The earlier form listed its blocks here; they are the files of the folder all the same.
        saved.pop("block_names", None)
        st = self.peer.state
        with st.lock:
            vars(st).update(saved)
            st.load_nodes(st.nodes)
            st.blocks = files
            st.host_base = self.peer.host_base
            self._limit_recording(st)
        print("demo state: loaded in %.1f s" % (time.monotonic() - started), file=sys.stderr, flush=True)

    @staticmethod
    def _limit_recording(st):
        st.config.setdefault("max_recorded_body", RECORDED_BODY)

    def on_reset(self, st):
        """A reset state: no blocks but the seed's."""
        files = BlockFiles(os.path.join(self.folder, "blocks"))
        files.clear_all()
        seeded = st.blocks
        st.blocks = files
        for name, data in seeded.items():
            files[name] = data
        self._limit_recording(st)

    def save(self):
        """Writes the state as it is now; the state is held still only while it is pickled."""
        with self.save_lock:
            st = self.peer.state
            started = time.monotonic()
            with st.lock:
                files = st.blocks
                written, deleted = files.take_changes()
                fields = {k: v for k, v in vars(st).items() if k not in ("lock", "blocks", "host_base")}
                data = pickle.dumps(fields, protocol=pickle.HIGHEST_PROTOCOL)
            self.pickle_seconds = time.monotonic() - started
            # The blocks a state may name are on the disk before it.
            files.flush(written)
            tmp = self.path + ".tmp"
            with open(tmp, "wb") as f:
                f.write(data)
                f.flush()
                os.fsync(f.fileno())
            os.replace(tmp, self.path)
            _fsync_folder(self.folder)
            files.remove(deleted)
            self.last_save = time.monotonic()

    def run(self):
        while True:
            self.dirty.wait()
            pause = self.last_save + max(SAVE_INTERVAL, SAVE_SHARE * self.pickle_seconds) - time.monotonic()
            if pause > 0:
                time.sleep(pause)
            self.dirty.clear()
            try:
                self.save()
            except Exception as e:  # a failed write must not stop the server; the next change retries
                print("demo state not saved: %s" % e, file=sys.stderr, flush=True)
                self.dirty.set()
                time.sleep(SAVE_INTERVAL)

    def watch(self):
        """Every request may change the state: each one asks for a save."""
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
        self.peer.reset_hooks.append(self.on_reset)
        self.peer.max_requests = RECORDED_REQUESTS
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
