#!/usr/bin/env python3
"""The writer of the kill loop: writes, rewrites, appends to, copies, truncates, renames and removes
files in a folder of the drive while the service is killed under it, over and over, and keeps two files open
appending lines to them meanwhile, keeping a model of what the drive and the server must end up
with.

    kill_loop_writer.py FOLDER STATE CONTENTS SEED CONTROL [MOVED]
        writes in rounds: round k starts once the file "go-<k>" is in the folder CONTROL (the
        writer makes "started-<k>" there then) and ends when the drive fails under it; a file
        "stop" there ends the writer. The test puts the moment of each kill (time.monotonic()'s
        clock) into "killed-<k>" there before it kills. With MOVED (another folder of the drive),
        files made by rsync in FOLDER are moved there under a new name; the model names them
        "moved/<name>"
    kill_loop_writer.py --append FOLDER CONTROL ROUND SEED
        the round's appending (a process the writer starts each round)
    kill_loop_writer.py --expect STATE CONTENTS CONTROL FOLDER [MOVED]
        settles the last round from the drive (as the next round would) and prints the model as JSON

STATE is a JSON file outside the drive, replaced whole after each step, so that it is consistent
whenever the writer stops: {"names": {name: [md5]}, "pending": step or null, "groups": [...],
"any": [...], "logs": {name: md5}, "violations": [...], "counts": {...}, "journal": [the steps and
the rounds]}. A name maps to the contents the drive and the server must hold under it. A step still
pending at the start of the next round (or at --expect) was cut short by the kill: what the drive
holds then is checked against what the program was told (every write or truncation that returned
more than a second before the kill is there), noted as a violation when it is not, and becomes
the name's contents:
  - a new file, a rewrite or an append: the bytes written by the calls that returned more than a
    second before the kill are there, after them at most what later calls wrote (or zeros where
    they did not land); the contents before the step only when its open (and truncation) returned
    within that second;
  - a copy cut short holds the start of its source, a truncation cut short the old or new size, a
    removal cut short the file as it was or nothing;
  - a rename (mv) cut short leaves the contents under one of the two names ("groups"), which are
    left alone afterwards; so does a move to MOVED under a new name;
  - a file rsync makes that is cut short may end anywhere: its name is not checked ("any") until a
    later write of it is closed.
Two logs are appended to by a process of their own, a line every 20 ms: "appended.log" all along, and
"new-<k>.log", made in round k (no documents, which the drive watches while edited); each line
acknowledged is noted with its moment in CONTROL ("lines-<k>.txt"). After a kill each holds what it held before the round, then the round's lines in
their order, every one acknowledged more than a second before the kill among them.
CONTENTS keeps the bytes of every version by MD5, so that appends know what they add to.
"""

import hashlib
import json
import os
import random
import subprocess
import sys
import time

NAMES = ["f%d.bin" % i for i in range(16)]
# Names in the other folder, as the model writes them.
MOVED_PREFIX = "moved/"
# The appended files: the one kept all along, and the round's new one (not documents).
LOG_NAME = "appended.log"
# A change that returned this long before a kill is on the drive after it.
SURE_S = 1.0
MOVED_NAMES = [MOVED_PREFIX + "m%d.bin" % i for i in range(12)]


def load(state_path):
    try:
        with open(state_path) as f:
            return json.load(f)
    except FileNotFoundError:
        return {"names": {}, "pending": None, "groups": [], "any": [], "journal": [], "logs": {},
                "violations": [], "round": None,
                "counts": {"ops": 0, "cut": 0, "write": 0, "rewrite": 0, "append": 0, "rename": 0,
                           "rsync_move": 0, "copy": 0, "truncate": 0, "remove": 0, "lines": 0}}


def save(state_path, state):
    tmp = state_path + ".tmp"
    with open(tmp, "w") as f:
        json.dump(state, f, sort_keys=True)
        f.flush()
        os.fsync(f.fileno())
    os.replace(tmp, state_path)


def read_bytes(path):
    try:
        with open(path, "rb") as f:
            return f.read()
    except FileNotFoundError:
        return None


def keep_bytes(contents, data):
    md5 = hashlib.md5(data).hexdigest().upper()
    path = os.path.join(contents, md5)
    if not os.path.exists(path):
        with open(path + ".tmp", "wb") as f:
            f.write(data)
        os.replace(path + ".tmp", path)
    return md5


def kill_time(control, round_no):
    """The moment the test killed the service in the round (time.monotonic()'s clock)."""
    with open(os.path.join(control, "killed-%d" % round_no)) as f:
        return float(f.read())


def sure_before(acks, killed):
    """The bytes acknowledged more than SURE_S before the kill: acks are [moment, bytes so far]."""
    sure = 0
    for t, total in acks:
        if t <= killed - SURE_S:
            sure = total
    return sure


def written_fits(data, full, base, sure):
    """Whether data is what a step writing full[base:] (after the first base bytes) may have left:
    the first base + sure bytes, then bytes of full or zeros where later calls did not land."""
    if data is None or len(data) < base + sure or len(data) > len(full):
        return False
    if data[:base + sure] != full[:base + sure]:
        return False
    return all(a == b or a == 0 for a, b in zip(data[base + sure:], full[base + sure:]))


def settle_written(state, op, data, killed, contents):
    """A new file, a rewrite or an append cut short: what the drive holds is checked; the reason
    when it is not what the program was told."""
    full = read_bytes(os.path.join(contents, op["md5"]))
    old = read_bytes(os.path.join(contents, op["from_md5"])) if op["from_md5"] else None
    opened = op.get("opened") is not None and op["opened"] <= killed - SURE_S
    sure = sure_before(op.get("acks", []), killed)
    if data is None:
        return None if op["from_md5"] is None and not opened else "gone"
    base = len(old) if op["kind"] == "append" else 0
    if written_fits(data, full, base, sure):
        return None
    if old is not None and data == old and (not opened or op["kind"] == "append") and sure == 0:
        return None
    return "holds %d bytes (%s), but %d of %d bytes were acknowledged %.1f s before the kill" % (
        len(data), hashlib.md5(data).hexdigest().upper(), sure, len(full) - base, SURE_S)


def settle(state, contents, control, paths):
    """Turns a pending step (cut short by a kill) into what the drive holds now, and checks it."""
    op = state.get("pending")
    if not op:
        return
    state["counts"]["cut"] += 1
    state["journal"].append(dict(op, cut=True))
    state["pending"] = None
    kind = op["kind"]
    if kind == "rename":
        before = state["names"].pop(op["from"], None)
        if before is not None:
            state["groups"].append({"names": [op["from"], op["to"]], "md5": before})
        else:
            state["any"] += [op["from"], op["to"]]
        return
    if kind == "rsync":
        state["names"].pop(op["name"], None)
        if op["name"] not in state["any"]:
            state["any"].append(op["name"])
        return
    name = op["name"]
    data = read_bytes(paths(name))
    killed = kill_time(control, state["round"])
    why = None
    if kind == "copy":
        source = read_bytes(os.path.join(contents, op["md5"]))
        if data is not None and not source.startswith(data):
            why = "is no start of its source"
    elif kind == "remove":
        if data is not None and hashlib.md5(data).hexdigest().upper() != op["from_md5"]:
            why = "holds other bytes than before its removal"
    elif kind == "truncate":
        if data is None or hashlib.md5(data).hexdigest().upper() not in (op["from_md5"], op["md5"]):
            why = "holds neither the size before nor after"
    else:
        why = settle_written(state, op, data, killed, contents)
    if why:
        state["violations"].append("%s: %s in round %d %s" % (name, kind, state["round"], why))
    if data is None:
        state["names"].pop(name, None)
    else:
        state["names"][name] = [keep_bytes(contents, data)]
    if name in state["any"]:
        state["any"].remove(name)


def settle_logs(state, contents, control, folder):
    """The appended files after the round's kill: what they held, then the round's lines in their
    order, each acknowledged more than SURE_S before the kill among them."""
    round_no = state["round"]
    path = os.path.join(control, "lines-%d.txt" % round_no)
    if not os.path.exists(path):
        return
    killed = kill_time(control, round_no)
    written = {}
    with open(path) as f:
        for entry in f:
            t, name, line = entry.split(" ", 2)
            written.setdefault(name, []).append((float(t), line.encode()))
    for name in set(written) | {LOG_NAME, "new-%d.log" % round_no}:
        lines = written.get(name, [])
        before = read_bytes(os.path.join(contents, state["logs"][name])) if name in state["logs"] else b""
        data = read_bytes(os.path.join(folder, name))
        why = None
        if data is None:
            if name in state["logs"] or any(t <= killed - SURE_S for t, _ in lines):
                why = "gone"
        elif not data.startswith(before) or (data and not data.endswith(b"\n")):
            why = "lost what it held before the round, or holds a cut line"
        else:
            added = data[len(before):].splitlines(keepends=True)
            at = 0
            for t, line in lines:
                if at < len(added) and added[at] == line:
                    at += 1
                elif t <= killed - SURE_S:
                    why = "lacks the line %r acknowledged %.2f s before the kill" % (line, killed - t)
                    break
            if why is None and at < len(added):
                why = "holds a line never written there: %r" % added[at]
        if why:
            state["violations"].append("%s: appended to in round %d, %s" % (name, round_no, why))
        if data is not None:
            state["logs"][name] = keep_bytes(contents, data)
        state["counts"]["lines"] += len(lines)


def settle_round(state, contents, control, folder, moved_folder):
    if state.get("round") is None:
        return
    settle(state, contents, control, paths_of(folder, moved_folder))
    settle_logs(state, contents, control, folder)


def frozen(state):
    names = set()
    for g in state["groups"]:
        names.update(g["names"])
    return names


def random_size(rng):
    r = rng.random()
    if r < 0.7:
        return rng.randint(1, 200 * 1024)          # merged with other small files
    if r < 0.95:
        return rng.randint(1024 * 1024 + 1, 3 * 1024 * 1024)
    return rng.randint(10 * 1024 * 1024 + 1, 11 * 1024 * 1024)   # two blocks


def write_file(state, state_path, path, data, flags, md5):
    """Opens with the flags, writes the data, closes; the state says at each moment which calls
    returned and when (md5: the contents the file has once closed)."""
    op = state["pending"]
    op.update(md5=md5, opened=None, acks=[])
    save(state_path, state)
    fd = os.open(path, flags, 0o644)
    op["opened"] = time.monotonic()
    save(state_path, state)
    view = memoryview(data)
    done = 0
    while view:
        n = os.write(fd, view[:1024 * 1024])
        done += n
        op["acks"].append([time.monotonic(), done])
        save(state_path, state)
        view = view[n:]
    op["closing"] = True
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


def paths_of(folder, moved_folder):
    def paths(name):
        if name.startswith(MOVED_PREFIX):
            return os.path.join(moved_folder, name[len(MOVED_PREFIX):])
        return os.path.join(folder, name)
    return paths


def tool_step(state, state_path, contents, paths, kind, name, rng):
    """A copy of the name to a free one (cp), or a truncation of it (truncate -s)."""
    old_md5 = state["names"][name][0]
    with open(os.path.join(contents, old_md5), "rb") as f:
        old = f.read()
    if kind == "copy":
        target = rng.choice([n for n in NAMES if n not in state["names"] and n not in frozen(state)])
        state["pending"] = {"kind": kind, "name": target, "from_md5": None, "md5": old_md5}
        save(state_path, state)
        run(["cp", paths(name), paths(target)])
        state["names"][target] = [old_md5]
        if target in state["any"]:
            state["any"].remove(target)
        return
    size = rng.randint(0, len(old) + 100 * 1024)
    md5 = keep_bytes(contents, old[:size] + bytes(max(0, size - len(old))))
    state["pending"] = {"kind": kind, "name": name, "from_md5": old_md5, "md5": md5}
    save(state_path, state)
    run(["truncate", "-s", str(size), paths(name)])
    state["names"][name] = [md5]


def steps(folder, moved_folder, state_path, contents, rng, state):
    """Steps until one fails: the drive went away under it."""
    paths = paths_of(folder, moved_folder)
    while True:
        skip = frozen(state)
        live = [n for n in state["names"] if n not in skip]
        certain = [n for n in live if len(state["names"][n]) == 1]
        free = [n for n in NAMES if n not in state["names"] and n not in skip]
        free_moved = [n for n in MOVED_NAMES if moved_folder and n not in state["names"] and n not in skip]
        if not free and not live:
            return
        # Each kind as often as its names allow: a new name needs a free one, a change a file.
        kinds = []
        if free:
            kinds += [("write", 12)] + ([("rsync_move", 8)] if free_moved else [])
        if free and live:
            kinds += [("rename", 12)] + ([("copy", 10)] if certain else [])
        if certain:
            kinds += [("append", 15), ("truncate", 10)]
        if live:
            kinds += [("rewrite", 20)] + ([("remove", 8)] if len(live) > 4 else [])
        kind = rng.choices([k for k, _ in kinds], weights=[w for _, w in kinds])[0]
        name = rng.choice(certain if kind in ("append", "truncate", "copy") else free if kind in ("write", "rsync_move")
                          else live)
        path = paths(name)
        if kind == "rename":
            rename(state, state_path, paths, name, rng.choice(free))
        elif kind == "remove":
            state["pending"] = {"kind": kind, "name": name, "from_md5": state["names"][name][0]}
            save(state_path, state)
            run(["rm", path])
            state["names"].pop(name)
        elif kind in ("copy", "truncate"):
            tool_step(state, state_path, contents, paths, kind, name, rng)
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
        op = state["pending"]
        for key in ("acks", "opened", "closing"):
            op.pop(key, None)
        state["journal"].append(op)
        state["pending"] = None
        state["counts"]["ops"] += 1
        state["counts"][kind] += 1
        save(state_path, state)


def append_lines(folder, control, round_no, rng):
    """The round's appending: a line every 20 ms to the file kept all along and to the round's new
    one in turn, each noted once its write returned, until the drive fails under it."""
    names = [LOG_NAME, "new-%d.log" % round_no]
    fds = []
    with open(os.path.join(control, "lines-%d.txt" % round_no), "a") as out:
        try:
            fds.append(os.open(os.path.join(folder, names[0]), os.O_WRONLY | os.O_APPEND | os.O_CREAT, 0o644))
            fds.append(os.open(os.path.join(folder, names[1]), os.O_WRONLY | os.O_APPEND | os.O_CREAT, 0o644))
            i = 0
            while True:
                line = "r%d %06d %s\n" % (round_no, i, "x" * rng.randint(0, 200))
                os.write(fds[i % 2], line.encode())
                out.write("%.6f %s %s" % (time.monotonic(), names[i % 2], line))
                out.flush()
                i += 1
                time.sleep(0.02)
        except OSError:
            pass
        finally:
            for fd in fds:
                try:
                    os.close(fd)
                except OSError:
                    pass


def wait_for(control, names):
    """The first of the files to appear in the control folder."""
    while True:
        for name in names:
            if os.path.exists(os.path.join(control, name)):
                return name
        time.sleep(0.02)


def main():
    if sys.argv[1] == "--append":
        folder, control, round_no, seed = sys.argv[2:6]
        append_lines(folder, control, int(round_no), random.Random(int(seed) + int(round_no)))
        return
    if sys.argv[1] == "--expect":
        state_path, contents, control, folder = sys.argv[2:6]
        moved_folder = sys.argv[6] if len(sys.argv) > 6 else None
        state = load(state_path)
        settle_round(state, contents, control, folder, moved_folder)
        for name, md5 in state["logs"].items():
            state["names"][name] = [md5]
        print(json.dumps(state, sort_keys=True))
        return
    folder, state_path, contents, seed, control = sys.argv[1:6]
    moved_folder = sys.argv[6] if len(sys.argv) > 6 else None
    os.makedirs(contents, exist_ok=True)
    rng = random.Random(int(seed))
    state = load(state_path)
    round_no = 0
    while wait_for(control, ["go-%d" % round_no, "stop"]) != "stop":
        # The drive serves again: what the last round's kill cut short is what it holds now.
        settle_round(state, contents, control, folder, moved_folder)
        state["round"] = round_no
        state["journal"].append({"kind": "round", "round": round_no})
        save(state_path, state)
        # A process of its own, which runs no other program: each program the writer starts would
        # close its copies of the appender's descriptors, and every close makes the drive record the
        # file.
        appender = subprocess.Popen([sys.executable, __file__, "--append", folder, control, str(round_no), seed])
        open(os.path.join(control, "started-%d" % round_no), "w").close()
        try:
            steps(folder, moved_folder, state_path, contents, rng, state)
        except OSError as e:
            # The drive went away under the step: it stays pending, cut short.
            state["journal"].append({"kind": "error", "error": str(e)})
            save(state_path, state)
        appender.wait()
        round_no += 1


if __name__ == "__main__":
    main()
