"""Server-side file tasks: move and copy run by the server. A task stops at every name clash in
the destination folder in state "conflict" until the client answers "replace" (the old node goes
to the recycle bin) or "skip"; a PUT without an answer cancels it. Each poll (GET /FileTask)
runs the task as far as it can go."""

import copy

import routes_00common as C

S = C.S


def _task(req):
    tid = req.header("X-PFS-TaskId")
    t = req.state.tasks.get(tid)
    if t is None or t["user"] != req.user["id"]:
        S.fail(404, "TaskNotExist")
    return t


def _error(t, message):
    t.update(state="error", info="Task failed", message=message)


def _move(st, src_store, n, dest_store, dest_dir, user):
    if src_store is dest_store:
        st.nodes[src_store["id"]].move(n, dest_dir)
        n["modifiedBy"] = user["id"]
        st.touch(n)
        for x in C.subtree(st, src_store["id"], n["id"]):
            st.touch(x)
        return
    nodes = C.detach(st, src_store, n, user)
    n["parentId"] = dest_dir
    C.attach(st, dest_store, nodes)


def _copy(st, src_store, n, dest_store, dest_dir, user):
    nodes = [n] + C.subtree(st, src_store["id"], n["id"])
    ids = {x["id"]: S.new_id() for x in nodes}
    out = []
    for x in nodes:
        y = copy.deepcopy(x)
        y["id"] = ids[x["id"]]
        y["parentId"] = dest_dir if x is n else ids[x["parentId"]]
        y["createdBy"] = y["modifiedBy"] = user["id"]
        y["state"] = y.get("state", 0) & ~1  # a lock stays with its file, not with copies of it
        if y["type"] == 0:
            y["pathId"] = st.next_path_id
            st.next_path_id += 1
        out.append(y)
    C.attach(st, dest_store, out)


def _advance(st, t):
    user = st.user_by_id(t["user"])
    while t["pos"] < len(t["items"]):
        sid, fid = t["items"][t["pos"]]
        src = st.stores.get(sid)
        dest = st.stores.get(t["destStore"])
        n = st.nodes.get(sid, {}).get(fid) if src else None
        if n is None or dest is None or t["destDir"] not in st.nodes[dest["id"]]:
            _error(t, "The file or the destination folder no longer exists")
            return
        if src is dest and (fid == t["destDir"] or any(x["id"] == t["destDir"] for x in C.subtree(st, sid, fid))):
            _error(t, "A folder cannot go into itself")
            return
        if t["operate"] == "move" and src is dest and n["parentId"] == t["destDir"]:
            t["pos"] += 1
            continue
        target = C.child_named(st, dest["id"], t["destDir"], n["name"])
        if target is not None:
            if t["answer"] is None:
                t.update(state="conflict", info="File name conflict",
                         message='"%s" already exists in the destination folder' % n["name"])
                return
            answer, t["answer"] = t["answer"], None
            if answer == "skip":
                t["skipped"].append(fid)
                t["pos"] += 1
                continue
            try:
                C.check_not_locked(st, dest["id"], [target["id"]], user)
            except S.ApiError as e:
                _error(t, e.message)
                return
            removed = C.detach(st, dest, target, user)
            st.recycle[dest["id"]][target["id"]] = {"node": target, "subtree": removed[1:], "deletedTime": S.now(),
                                                    "deletedBy": user["id"], "path": "/" + target["name"]}
        (_move if t["operate"] == "move" else _copy)(st, src, n, dest, t["destDir"], user)
        t["done"].append(fid)
        t["pos"] += 1
    t.update(state="done", info="", message="")


def register(peer):
    @peer.route("POST", r"/FileTask",
                headers=["X-PFS-Operate", "X-PFS-DestStoreId", "X-PFS-DestDirId"],
                body=S.JSON_OBJECT)
    def create_task(req):
        st = req.state
        op = req.header("X-PFS-Operate")
        if op not in ("move", "copy"):
            S.fail(400, "InvalidArgument", "X-PFS-Operate must be move or copy")
        files = req.json()
        if not isinstance(files, dict) or not files:
            S.fail(400, "InvalidArgument", "body must be an object of file id -> store id")
        with st.lock:
            dest = C.store_of(req, header="X-PFS-DestStoreId")
            d = C.node_of(req, dest, req.header("X-PFS-DestDirId"))
            if d["type"] != 0:
                S.fail(400, "NotDirectory")
            items = []
            for fid, sid in files.items():
                src = C.store_of(req, value=sid)
                C.node_of(req, src, fid)
                items.append((src["id"], fid))
            tid = S.new_id()
            st.tasks[tid] = {"id": tid, "operate": op, "items": items, "destStore": dest["id"], "destDir": d["id"],
                             "state": "running", "info": "", "message": "", "pos": 0, "answer": None,
                             "user": req.user["id"], "done": [], "skipped": [], "answers": []}
            return {"taskId": tid}

    @peer.route("GET", r"/FileTask", headers=["X-PFS-TaskId"], body=S.NO_BODY)
    def get_task_state(req):
        st = req.state
        with st.lock:
            t = _task(req)
            if t["state"] == "running":
                _advance(st, t)
            return {"state": t["state"], "info": t["info"], "message": t["message"]}

    @peer.route("PUT", r"/FileTask", headers=["X-PFS-TaskId", "X-PFS-Operate"], body=S.NO_BODY)
    def answer_task(req):
        st = req.state
        op = req.headers.get("X-PFS-Operate")
        with st.lock:
            t = _task(req)
            if op is None:
                if t["state"] in ("running", "conflict"):
                    t.update(state="done", info="canceled", message="Task canceled")
                t["answers"].append("cancel")
                return None
            if op not in ("replace", "skip"):
                S.fail(400, "InvalidArgument", "X-PFS-Operate must be replace or skip")
            if t["state"] != "conflict":
                S.fail(409, "TaskNotInConflict")
            t["answers"].append(op)
            t["answer"] = op
            t["state"] = "running"
            return None

    @peer.route("GET", r"/Task", headers=["X-PFS-TaskId"], body=S.NO_BODY)
    def get_task(req):
        with req.state.lock:
            t = _task(req)
            return {"taskId": t["id"], "operate": t["operate"], "state": t["state"], "total": len(t["items"]),
                    "done": list(t["done"]), "skipped": list(t["skipped"])}
