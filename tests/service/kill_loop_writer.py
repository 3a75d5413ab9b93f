#!/usr/bin/env python3
"""The writer of the kill loop: writes, rewrites, appends to and renames files in a folder of the
drive while the service is killed under it, over and over, keeping a model of what the server
must end up with.

    kill_loop_writer.py FOLDER STATE CONTENTS SEED CONTROL [MOVED]
        writes in rounds: round k starts once the file "go-<k>" is in the folder CONTROL (the
        writer makes "started-<k>" there then) and ends when the drive fails under it; a file
        "stop" there ends the writer. With MOVED (another folder of the drive), files made by
        rsync in FOLDER are moved there under a new name; the model names them "moved/<name>"
    kill_loop_writer.py --expect STATE
        prints the model as JSON

STATE is a JSON file outside the drive, replaced whole after each step, so that it is consistent
whenever the writer stops: {"names": {name: [md5, ...]}, "pending": step or null, "groups": [...],
"any": [...], "counts": {...}, "journal": [the steps and the rounds]}. A name maps to the contents
the server may hold under it: one when the last step on it ended (its close returned), two when
the service died while its close was under way. A step still pending at the next round (or at
--expect) was cut short by a kill:
  - a rewrite or append cut before its close keeps the contents the name had (the last closed
    ones); cut during its close, either those or the new ones;
  - a new file cut short may end anywhere: its name is not checked ("any") until a later write
    of it is closed;
  - a rename (mv) cut short leaves the contents under one of the two names ("groups"), which are
    left alone afterwards; so does a move to MOVED under a new name;
  - a file rsync makes that is cut short is a new file cut short.
CONTENTS keeps the bytes of every version by MD5, so that appends know what they add to.
"""

import hashlib
import json
import os
import random
import subprocess
import sys
import time

NAMES = ["f%d.bin" % i for i in range(12)]
# Names in the other folder, as the model writes them.
MOVED_PREFIX = "moved/"
MOVED_NAMES = [MOVED_PREFIX + "m%d.bin" % i for i in range(12)]


def load(state_path):
    try:
        with open(state_path) as f:
            return json.load(f)
    except FileNotFoundError:
        return {"names": {}, "pending": None, "groups": [], "any": [], "journal": [],
                "counts": {"ops": 0, "cut": 0, "write": 0, "rewrite": 0, "append": 0, "rename": 0,
                           "rsync_move": 0}}


def save(state_path, state):
    tmp = state_path + ".tmp"
    with open(tmp, "w") as f:
        json.dump(state, f, sort_keys=True)
        f.flush()
        os.fsync(f.fileno())
    os.replace(tmp, state_path)


def settle(state):
    """Turns a pending operation (cut short by a kill) into what the server may hold."""
    op = state.get("pending")
    if not op:
        return
    state["counts"]["cut"] += 1
    state["journal"].append(dict(op, cut=True))
    kind = op["kind"]
    if kind == "rename":
        before = state["names"].pop(op["from"], None)
        if before is not None:
            state["groups"].append({"names": [op["from"], op["to"]], "md5": before})
        else:
            state["any"] += [op["from"], op["to"]]
    elif op["from_md5"] is None:
        state["names"].pop(op["name"], None)
        if op["name"] not in state["any"]:
            state["any"].append(op["name"])
    elif op.get("closing"):
        state["names"][op["name"]] = sorted(set(state["names"][op["name"]] + [op["md5"]]))
    state["pending"] = None


def frozen(state):
    names = set()
    for g in state["groups"]:
        names.update(g["names"])
    return names


def keep_bytes(contents, data):
    md5 = hashlib.md5(data).hexdigest().upper()
    path = os.path.join(contents, md5)
    if not os.path.exists(path):
        with open(path + ".tmp", "wb") as f:
            f.write(data)
        os.replace(path + ".tmp", path)
    return md5


def random_size(rng):
    r = rng.random()
    if r < 0.7:
        return rng.randint(1, 200 * 1024)          # merged with other small files
    if r < 0.95:
        return rng.randint(1024 * 1024 + 1, 3 * 1024 * 1024)
    return rng.randint(10 * 1024 * 1024 + 1, 11 * 1024 * 1024)   # two blocks


def write_file(state, state_path, path, data, flags, md5):
    """Opens with the flags, writes the data, closes; the state says at each moment what was cut
    short (md5: the contents the file has once closed)."""
    state["pending"]["md5"] = md5
    save(state_path, state)
    fd = os.open(path, flags, 0o644)
    view = memoryview(data)
    while view:
        n = os.write(fd, view[:1024 * 1024])
        view = view[n:]
    state["pending"]["closing"] = True
    save(state_path, state)
    os.close(fd)


def run(argv):
    done = subprocess.run(argv, stderr=subprocess.PIPE, text=True)
    if done.returncode != 0:
        raise OSError(done.returncode, done.stderr.strip())


def rename(state, state_path, paths, name, target):
    """mv of the name to the target (in the same folder, or moved to the other)."""
    state["pending"] = {"kind": "rename", "from": name, "to": target}
    save(state_path, state)
    run(["mv", paths(name), paths(target)])
    state["names"][target] = state["names"].pop(name)
    if target in state["any"]:
        state["any"].remove(target)


def steps(folder, moved_folder, state_path, contents, rng, state):
    """Steps until one fails: the drive went away under it."""
    def paths(name):
        if name.startswith(MOVED_PREFIX):
            return os.path.join(moved_folder, name[len(MOVED_PREFIX):])
        return os.path.join(folder, name)

    while True:
        skip = frozen(state)
        live = [n for n in state["names"] if n not in skip]
        certain = [n for n in live if len(state["names"][n]) == 1]
        free = [n for n in NAMES if n not in state["names"] and n not in skip]
        free_moved = [n for n in MOVED_NAMES if moved_folder and n not in state["names"] and n not in skip]
        if not free and not live:
            return
        choice = rng.random()
        if free and free_moved and choice < 0.15:
            kind, name = "rsync_move", rng.choice(free)
        elif free and (choice < 0.3 or not live):
            kind, name = "write", rng.choice(free)
        elif certain and choice < 0.55:
            kind, name = "append", rng.choice(certain)
        elif live and (choice < 0.88 or not free):
            kind, name = "rewrite", rng.choice(live)
        else:
            kind, name = "rename", rng.choice(live)
        path = paths(name)
        if kind == "rename":
            rename(state, state_path, paths, name, rng.choice(free))
        elif kind == "rsync_move":
            # rsync makes the file (through a temporary name of its own), and it moves at once to
            # the other folder under a new name, while its upload is on its way.
            data = rng.randbytes(random_size(rng))
            md5 = keep_bytes(contents, data)
            state["pending"] = {"kind": "rsync", "name": name, "from_md5": None, "md5": md5}
            save(state_path, state)
            run(["rsync", os.path.join(contents, md5), path])
            state["names"][name] = [md5]
            if name in state["any"]:
                state["any"].remove(name)
            state["journal"].append(state["pending"])
            rename(state, state_path, paths, name, rng.choice(free_moved))
        elif kind == "append":
            old_md5 = state["names"][name][0]
            with open(os.path.join(contents, old_md5), "rb") as f:
                old = f.read()
            extra = rng.randbytes(rng.randint(1, 300 * 1024))
            md5 = keep_bytes(contents, old + extra)
            state["pending"] = {"kind": kind, "name": name, "from_md5": old_md5}
            write_file(state, state_path, path, extra, os.O_WRONLY | os.O_APPEND, md5)
            state["names"][name] = [md5]
        else:
            data = rng.randbytes(random_size(rng))
            md5 = keep_bytes(contents, data)
            before = state["names"].get(name)
            state["pending"] = {"kind": kind, "name": name, "from_md5": before[0] if before else None}
            write_file(state, state_path, path, data, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, md5)
            state["names"][name] = [md5]
            if name in state["any"]:
                state["any"].remove(name)
        state["journal"].append(state["pending"])
        state["pending"] = None
        state["counts"]["ops"] += 1
        state["counts"][kind] += 1
        save(state_path, state)


def wait_for(control, names):
    """The first of the files to appear in the control folder."""
    while True:
        for name in names:
            if os.path.exists(os.path.join(control, name)):
                return name
        time.sleep(0.02)


def main():
    if sys.argv[1] == "--expect":
        state = load(sys.argv[2])
        settle(state)
        print(json.dumps(state, sort_keys=True))
        return
    folder, state_path, contents, seed, control = sys.argv[1:6]
    moved_folder = sys.argv[6] if len(sys.argv) > 6 else None
    os.makedirs(contents, exist_ok=True)
    rng = random.Random(int(seed))
    state = load(state_path)
    round_no = 0
    while wait_for(control, ["go-%d" % round_no, "stop"]) != "stop":
        settle(state)
        state["journal"].append({"kind": "round", "round": round_no})
        save(state_path, state)
        open(os.path.join(control, "started-%d" % round_no), "w").close()
        try:
            steps(folder, moved_folder, state_path, contents, rng, state)
        except OSError as e:
            # The drive went away under the step: it stays pending, cut short.
            state["journal"].append({"kind": "error", "error": str(e)})
            save(state_path, state)
        round_no += 1


if __name__ == "__main__":
    main()
