"""Helpers shared by the routes_*.py modules of the file, store, task, lock, block, recycle and
mirror endpoints. Loaded first (sorted name); registers only its state set-up and controls.

State kept in state.extra (created by the reset hook):
  deleted[sid]      list of {"id", "time", "by"}: every node that left a store (deleted,
                    removed, moved away), for /DeletedFilesByTimestamp
  denied            set of (account, store id, permission) refused by /CheckPermissions
  messages          message id -> {"storeId", "fileId"}
  usage_log         the /RecordLog entries
  share_codes       "<sid>/<file id>" -> share code dict
  mirrors           sid -> mirror dict (routes_mirror)
  recycle_mtime     time of the recycle bin's last change
"""

import base64
import re
import sys


def _server_module():
    """server.py's module: __main__ when it runs as the program, "server" when imported."""
    for name in ("__main__", "server"):
        m = sys.modules.get(name)
        if m is not None and hasattr(m, "ApiError") and hasattr(m, "State"):
            return m
    raise ImportError("routes modules need server.py loaded")


S = _server_module()

NAME_FORBIDDEN = re.compile(r'[/\\:*?<>|"]')
PERMISSIONS = ("download", "createFile", "edit")
KIND_GROUP = {"private": 1, "cooperative": 2, "public": 3}
# The server's paths name a node by its space (the store group of the store's kind), its store and
# the folders below: "/<space>/<store>/<folder>/<name>", as the drive shows them.
SPACE_NAME = {"private": "我的空间", "cooperative": "协作空间", "public": "公共空间"}


def init_extra(st):
    st.extra.update({"deleted": {}, "denied": set(), "messages": {}, "usage_log": [],
                     "share_codes": {}, "mirrors": {}, "recycle_mtime": 0})


def check_name(name):
    if not name or len(name) > 255 or NAME_FORBIDDEN.search(name) or name in (".", ".."):
        S.fail(400, "InvalidFileName", name)


def store_of(req, header="X-PFS-StoreId", value=None):
    """The store named by the header (or value), which the user must belong to."""
    st = req.state
    sid = value if value is not None else req.header(header)
    with st.lock:
        s = st.store(sid)
        if req.user is not None and req.user["id"] not in s["members"]:
            S.fail(403, "PermissionDenied", "not a member of store %s" % s["id"])
        return s


def node_of(req, s, node_id):
    return req.state.node(s["id"], node_id)


def node_path(st, sid, n):
    """The node path: the path ids of the node's ancestors from the store root, "/<id>/.../"."""
    ids = []
    seen = set()
    p = n["parentId"]
    nodes = st.nodes.get(int(sid), {})
    while p and p in nodes and p not in seen:
        seen.add(p)
        ids.append(str(nodes[p]["pathId"]))
        p = nodes[p]["parentId"]
    return "/" + "".join(x + "/" for x in reversed(ids))


def name_path(st, sid, n):
    """The names of the node and its ancestors below the root, "/a/b.txt"."""
    names = []
    nodes = st.nodes.get(int(sid), {})
    cur = n
    seen = set()
    while cur is not None and cur["id"] != S.ROOT_ID and cur["id"] not in seen:
        seen.add(cur["id"])
        names.append(cur["name"])
        cur = nodes.get(cur["parentId"])
    return "/" + "/".join(reversed(names))


def server_path(st, s, n=None):
    """The server's path of a store's node (of the store itself without one)."""
    path = "/" + SPACE_NAME.get(s["type"], s["type"]) + "/" + s["name"]
    return path if n is None or n["id"] == S.ROOT_ID else path + name_path(st, s["id"], n)


def locate(st, user, path):
    """What a server path names: ("root", None, None, None), ("storeGroup", kind, None, None),
    ("store", kind, store, store root) or ("file", kind, store, node); None when nothing."""
    names = [x for x in path.split("/") if x]
    if not names:
        return ("root", None, None, None)
    kind = next((k for k, v in SPACE_NAME.items() if v == names[0]), None)
    if kind is None:
        return None
    if len(names) == 1:
        return ("storeGroup", kind, None, None)
    store = next((s for s in st.user_stores(user) if s["type"] == kind and s["name"] == names[1]), None)
    if store is None:
        return None
    cur = st.nodes[store["id"]][S.ROOT_ID]
    for name in names[2:]:
        cur = child_named(st, store["id"], cur["id"], name)
        if cur is None:
            return None
    return ("store" if len(names) == 2 else "file", kind, store, cur)


def wire(st, n, with_empty=True):
    """A node as the server sends it."""
    d = {k: v for k, v in n.items() if not k.startswith("_")}
    d["path"] = node_path(st, n["storeId"], n)
    if n["type"] == 0:
        if with_empty:
            d["isEmpty"] = not st.has_children(n["storeId"], n["id"])
        else:
            d.pop("isEmpty", None)
    return d


def subtree(st, sid, node_id):
    """The node's descendants (not the node), parents before children."""
    nodes = st.nodes[int(sid)]
    out = []
    todo = [node_id]
    while todo:
        cur = todo.pop(0)
        for c in nodes.children(cur):
            out.append(c)
            todo.append(c["id"])
    return out


def node_time(n):
    return max(int(n["editedTime"]), int(n["modifiedTime"]))


def record_deleted(st, sid, node_ids, user_id):
    t = S.now()
    log = st.extra["deleted"].setdefault(int(sid), [])
    for i in node_ids:
        log.append({"id": i, "time": t, "by": user_id})


def check_not_locked(st, sid, node_ids, user):
    """A file that another user holds locked cannot change."""
    for i in node_ids:
        lk = st.locks.get((int(sid), i))
        if lk is not None and user is not None and lk["lockedBy"] != user["id"]:
            S.fail(423, "FileIsLocked", "locked by %s" % lk["lockedUsername"])


def detach(st, s, n, user):
    """Takes a node and its subtree out of the store; returns the removed nodes (node first)."""
    sid = s["id"]
    removed = [n] + subtree(st, sid, n["id"])
    for x in removed:
        del st.nodes[sid][x["id"]]
        if x["type"] == 0:
            s["dirNum"] -= 1
        else:
            s["fileNum"] -= 1
            s["used"] -= x["size"]
        st.locks.pop((sid, x["id"]), None)
    record_deleted(st, sid, [x["id"] for x in removed], user["id"] if user else 0)
    s["modifiedTime"] = S.now()
    return removed


def attach(st, s, nodes):
    """Puts nodes (parents first) into a store, each with a fresh sequence number."""
    sid = s["id"]
    for x in nodes:
        x["storeId"] = sid
        st.nodes[sid][x["id"]] = x
        if x["type"] == 0:
            s["dirNum"] += 1
        else:
            s["fileNum"] += 1
            s["used"] += x["size"]
        st.touch(x)


def child_named(st, sid, dir_id, name, exclude=None):
    for c in st.children(sid, dir_id):
        if c["name"] == name and c["id"] != exclude:
            return c
    return None


def add_first_version(st, s, n, user):
    """A new file's version 1."""
    st.versions[(s["id"], n["id"])] = [{
        "version": 1, "storeId": s["id"], "fileId": n["id"], "name": n["name"], "size": n["size"],
        "cluster": n["cluster"], "offset": 0, "editedBy": user["id"], "editedTime": n["editedTime"],
        "editedUsername": user["name"]}]


def file_of_blocks(st, d, blocks, size):
    """A file made on the server's side with its version 1, as a control's request d names it
    ({"storeId", "parentId", "name", "account"}), its contents the blocks; the state is locked."""
    u = st.users[d.get("account", "alice")]
    cid = st.put_cluster(blocks)[0] if blocks else ""
    n = st.add_node(int(d["storeId"]), d.get("parentId", S.ROOT_ID), d["name"], 1, u["id"], size=size, cluster=cid)
    add_first_version(st, st.store(d["storeId"]), n, u)
    return n


def b64(data):
    return base64.b64encode(data).decode("ascii")


# The headers of the routes that set a task's stage and state.
STAGE_STATE_HEADERS = ("X-PFS-TaskId", "X-PFS-runStage", "X-PFS-runState", "X-PFS-runState-errorMessage")


def task_of(req, tasks, kind):
    """The task of X-PFS-TaskId among tasks (id -> task); 404 TaskNotExist unless it is the user's."""
    tid = req.header("X-PFS-TaskId")
    try:
        t = tasks.get(int(tid))
    except ValueError:
        t = None
    if t is None or t["user"] != req.user["id"]:
        S.fail(404, "TaskNotExist", "%s task %s not exist" % (kind, tid))
    return t


def set_stage_state(req, t):
    """X-PFS-runStage (empty: unchanged), -runState and -runState-errorMessage into the task and its
    history; returns the state."""
    stage = req.header("X-PFS-runStage", required=False, default="")
    state = req.header("X-PFS-runState")
    msg = req.header("X-PFS-runState-errorMessage", required=False, default="")
    t["history"].append([stage, state, msg])
    if stage:
        t["runStage"] = stage
    t["runState"] = state
    t["errorMessage"] = msg or None
    return state


def change_task(d, kind, script):
    """The part of a task control that every kind shares: without "id" only the kind's "batch";
    with it, the task's "set" fields, "batch" and script (under the key `script`). Returns the task,
    or None without "id"."""
    if "id" not in d:
        if "batch" in d:
            kind["batch"] = d["batch"]
        return None
    t = kind["tasks"][int(d["id"])]
    t.update(d.get("set", {}))
    if "batch" in d:
        t["batch"] = d["batch"]
    if script in d:
        t["script"] = list(d[script])
    return t


def register(peer):
    peer.on_reset(init_extra)

    @peer.control("POST", "deny")
    def deny(req):
        """{"account", "storeId", "permission"}: /CheckPermissions refuses it from now on."""
        d = req.json()
        with req.state.lock:
            req.state.extra["denied"].add((d["account"], int(d["storeId"]), d["permission"]))

    @peer.control("POST", "message")
    def message(req):
        """{"id", "storeId", "fileId"}: a message that /Message/Info resolves."""
        d = req.json()
        with req.state.lock:
            req.state.extra["messages"][int(d["id"])] = {"storeId": int(d["storeId"]), "fileId": d["fileId"]}

    @peer.control("POST", "member")
    def member(req):
        """{"storeId", "account"}: the user joins the store."""
        d = req.json()
        with req.state.lock:
            s = req.state.store(d["storeId"])
            uid = req.state.users[d["account"]]["id"]
            if uid not in s["members"]:
                s["members"].append(uid)
            return {k: v for k, v in s.items()}

    @peer.control("POST", "store")
    def make_store(req):
        """{"name", "account", "type"}: a store managed by the account."""
        d = req.json()
        with req.state.lock:
            uid = req.state.users[d["account"]]["id"]
            return req.state.create_store(d["name"], uid, d.get("type", "cooperative"), d.get("size", 0))

    @peer.control("POST", "node")
    def make_node(req):
        """{"storeId", "parentId", "name", "type", "account", "size"}: a node made on the server's side."""
        d = req.json()
        with req.state.lock:
            u = req.state.users[d.get("account", "alice")]
            n = req.state.add_node(int(d["storeId"]), d.get("parentId", S.ROOT_ID), d["name"], int(d.get("type", 1)),
                                   u["id"], size=int(d.get("size", 0)))
            if n["type"] == 1:
                add_first_version(req.state, req.state.store(d["storeId"]), n, u)
            return wire(req.state, n)
