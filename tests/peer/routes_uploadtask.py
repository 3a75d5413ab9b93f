"""Upload tasks: the server keeps each task's stage (runStage, the restart point), its state, its
counters and the node records the client sent; it decides which files still wait for data and
commits the task into the store.

  POST /UploadTask                 X-PFS-StoreId, -ParentId, -LocalPath (percent-encoded), -Type,
                                   -Size, -Conflict -> the task (runStage "wait"); a file task with
                                   "replace" over a file of the same name gets that file's id, and
                                   its commit makes a new version of it
  GET  /UploadTask                 X-PFS-TaskId -> the task
  PUT  /UpdateUploadTaskStageState X-PFS-runStage (empty: unchanged), -runState, -runState-errorMessage
  PUT  /ClearUploadedFileMetas     forgets the records and the handled counters
  PUT  /UploadTaskStatistics       X-PFS-subFileTotal, -subDirTotal, -size
  POST /UploadFileMetas            [{fileId, parentId, type, relativelyPath, size}]; a parent must be
                                   known first. Files above 0 bytes wait for data; folders and
                                   empty files are handled at once.
  GET  /WaitingUploadFiles         up to "batch" waiting files, oldest first
  PUT  /UpdateUploadFileMetasState [{fileId, size, cluster, finishedState, errorMessage, blocks}]:
                                   "uploaded" needs blocks 0..n-1 whose names make the cluster and,
                                   for a user whose blocks the server holds, blocks it holds with
                                   those sizes; a file with an "error" is not listed again
  PUT  /CommitTask                 X-PFS-CheckCompleteness: "true" refuses while files wait
                                   (409 TaskNotComplete); creates the nodes of what was uploaded
  GET  /UploadTaskState            {runStage, runState, errorMessage, progress}: the next step of
                                   the task's commit script, else done at 100

Control:
  GET  /__peer/uploadtasks         every task with its records ("metas"), stage history
                                   ("history": [stage, state, message]), results and commits
  POST /__peer/uploadtask          {"id", "set": {field: value}, "batch": n,
                                    "commit_script": [{"runState", "progress", "errorMessage"} or
                                    {"data": <raw data>}], "waiting": [records that wait]}
"""

import hashlib
import os

import routes_00common as C

S = C.S

PUBLIC = ("id", "storeId", "parentId", "fileId", "localPath", "conflict", "runStage", "runState",
          "errorMessage", "subFileTotal", "subDirTotal", "handledSubDirTotal", "handledSubFileTotal",
          "size", "handledSize", "type")


# One file's result as the client reports it; "blocks" only for a file that has blocks.
RESULT = S.json_object("fileId", "size", "cluster", "finishedState", "errorMessage",
                       nested={"blocks": S.json_array(S.json_object("index", "block", "size"))})


def init(st):
    st.extra["up"] = {"next": 1, "tasks": {}, "batch": 100}


def _task(req):
    return C.task_of(req, req.state.extra["up"]["tasks"], "upload")


def _public(t):
    return {k: t[k] for k in PUBLIC}


def _check_cluster(st, user, r, listed):
    blocks = r.get("blocks") or []
    if sorted(b["index"] for b in blocks) != list(range(len(blocks))):
        S.fail(400, "InvalidBlockCluster", "block indexes of %s are not 0..n-1" % r["fileId"])
    blocks = sorted(blocks, key=lambda b: b["index"])
    names = "".join(b["block"] for b in blocks)
    if hashlib.md5(names.encode()).hexdigest().upper() != r["cluster"]:
        S.fail(400, "InvalidBlockCluster", "cluster of %s does not match its blocks" % r["fileId"])
    if user.get("standalone", True):
        for b in blocks:
            if S.block_size(st.blocks, b["block"]) != b["size"]:
                S.fail(400, "BlockNotExist", "block %s of %s is not stored" % (b["block"], r["fileId"]))
    return blocks


def _make_node(st, s, node_id, parent_id, name, type_, user, size=0, cluster=""):
    n = st._node(s["id"], parent_id, name, type_, user["id"], node_id=node_id)
    n["size"] = size
    n["cluster"] = cluster
    parent = st.nodes[s["id"]].get(parent_id)
    n["path"] = (parent["path"].rstrip("/") if parent else "") + "/" + name
    if type_ == 0:
        n["pathId"] = st.next_path_id
        st.next_path_id += 1
    C.attach(st, s, [n])
    if parent:
        parent["isEmpty"] = False
    if type_ == 1:
        C.add_first_version(st, s, n, user)
    return n


def _replace_in_place(st, s, t, user):
    """A file task that replaces a file of the same name: a new version of that file, same id."""
    n = st.nodes[s["id"]].get(t["fileId"])
    m = t["metas"].get(t["fileId"])
    if n is None or t.get("committed") or m is None or m["state"] != "uploaded":
        return
    C.check_not_locked(st, s["id"], [n["id"]], user)
    s["used"] += m["size"] - n["size"]
    n["size"] = m["size"]
    n["cluster"] = m.get("cluster", "")
    # The new content is the file's own: nothing of a block it shared with others stays.
    n["offset"] = 0
    n["isMergeCluster"] = False
    n["editedBy"] = n["modifiedBy"] = user["id"]
    n["editedTime"] = S.now()
    n["version"] = n.get("version", 1) + 1
    st.touch(n)
    st.versions.setdefault((s["id"], n["id"]), []).append({
        "version": n["version"], "storeId": s["id"], "fileId": n["id"], "name": n["name"], "size": n["size"],
        "cluster": n["cluster"], "offset": 0, "editedBy": user["id"], "editedTime": n["editedTime"],
        "editedUsername": user["name"]})
    t["committed"] = True


def _commit(st, t, user):
    s = st.store(t["storeId"])
    if t.get("replaces"):
        _replace_in_place(st, s, t, user)
        return
    name = os.path.basename(t["localPath"].replace("\\", "/").rstrip("/"))
    if t["fileId"] in st.nodes[s["id"]]:
        return  # committed before: the records went in then
    clash = C.child_named(st, s["id"], t["parentId"], name)
    if clash is not None:
        if t["conflict"] == "skip":
            return
        if t["conflict"] != "replace":
            S.fail(409, "FileNameRepeat", name)
        C.detach(st, s, clash, user)
    metas = t["metas"]
    if t["type"] == 1:
        m = metas.get(t["fileId"])
        if m is None or m["state"] != "uploaded":
            return
        _make_node(st, s, t["fileId"], t["parentId"], name, 1, user, m["size"], m.get("cluster", ""))
        return
    _make_node(st, s, t["fileId"], t["parentId"], name, 0, user)
    for fid in t["order"]:
        m = metas[fid]
        if m["state"] != "uploaded" or m["parentId"] not in st.nodes[s["id"]]:
            continue
        _make_node(st, s, fid, m["parentId"], m["relativelyPath"].split("/")[-1], m["type"], user, m["size"],
                   m.get("cluster", ""))


def register(peer):
    peer.on_reset(init)

    @peer.route("POST", r"/UploadTask",
                headers=["X-PFS-StoreId", "X-PFS-ParentId", "X-PFS-LocalPath", "X-PFS-Type", "X-PFS-Size",
                         "X-PFS-Conflict"],
                body=S.NO_BODY)
    def create(req):
        st = req.state
        with st.lock:
            s = C.store_of(req)
            parent = C.node_of(req, s, req.header("X-PFS-ParentId"))
            if parent["type"] != 0:
                S.fail(400, "NotDirectory")
            type_ = req.header_int("X-PFS-Type")
            up = st.extra["up"]
            tid = up["next"]
            up["next"] += 1
            local = req.header_pct("X-PFS-LocalPath")
            file_id = S.new_id()
            replaces = False
            if type_ == 1 and req.header("X-PFS-Conflict") == "replace":
                clash = C.child_named(st, s["id"], parent["id"], os.path.basename(local.replace("\\", "/")))
                if clash is not None and clash["type"] == 1:
                    file_id, replaces = clash["id"], True
            t = {"id": tid, "storeId": s["id"], "parentId": parent["id"], "fileId": file_id, "replaces": replaces,
                 "localPath": req.header_pct("X-PFS-LocalPath"), "conflict": req.header("X-PFS-Conflict"),
                 "runStage": "wait", "runState": "waiting", "errorMessage": None,
                 "subFileTotal": 1 if type_ == 1 else 0, "subDirTotal": 0, "handledSubDirTotal": 0,
                 "handledSubFileTotal": 0, "size": req.header_int("X-PFS-Size"), "handledSize": 0, "type": type_,
                 "user": req.user["id"], "metas": {}, "order": [], "history": [], "results": [], "commits": [],
                 "script": [], "batch": None}
            up["tasks"][tid] = t
            return _public(t)

    @peer.route("GET", r"/UploadTask", headers=["X-PFS-TaskId"], body=S.NO_BODY)
    def get(req):
        with req.state.lock:
            return _public(_task(req))

    @peer.route("PUT", r"/UpdateUploadTaskStageState",
                headers=C.STAGE_STATE_HEADERS, body=S.NO_BODY)
    def stage_state(req):
        with req.state.lock:
            C.set_stage_state(req, _task(req))

    @peer.route("PUT", r"/ClearUploadedFileMetas", headers=["X-PFS-TaskId"], body=S.NO_BODY)
    def clear(req):
        with req.state.lock:
            t = _task(req)
            t.update(metas={}, order=[], handledSubDirTotal=0, handledSubFileTotal=0, handledSize=0)

    @peer.route("PUT", r"/UploadTaskStatistics",
                headers=["X-PFS-TaskId", "X-PFS-subFileTotal", "X-PFS-subDirTotal", "X-PFS-size"], body=S.NO_BODY)
    def statistics(req):
        with req.state.lock:
            t = _task(req)
            t["subFileTotal"] = req.header_int("X-PFS-subFileTotal")
            t["subDirTotal"] = req.header_int("X-PFS-subDirTotal")
            t["size"] = req.header_int("X-PFS-size")

    @peer.route("POST", r"/UploadFileMetas", headers=["X-PFS-TaskId"],
                body=S.json_array(S.json_object("fileId", "parentId", "type", "relativelyPath", "size")))
    def file_metas(req):
        body = req.json()
        with req.state.lock:
            t = _task(req)
            if not isinstance(body, list):
                S.fail(400, "InvalidJson", "body must be an array")
            known = {t["fileId"], t["parentId"]} | {m["fileId"] for m in t["metas"].values() if m["type"] == 0}
            for r in body:
                for k, typ in (("fileId", str), ("parentId", str), ("relativelyPath", str), ("type", int),
                               ("size", int)):
                    if not isinstance(r.get(k), typ):
                        S.fail(400, "InvalidJson", "record without %s" % k)
                if r["parentId"] not in known:
                    S.fail(400, "ParentNotExist", "parent of %s not sent before" % r["relativelyPath"])
                if r["type"] == 0:
                    known.add(r["fileId"])
            for r in body:
                m = dict(r)
                if r["type"] == 0 or r["size"] == 0:
                    m["state"] = "uploaded"
                    m["cluster"] = ""
                    if r["type"] == 0:
                        t["handledSubDirTotal"] += 1
                    else:
                        t["handledSubFileTotal"] += 1
                else:
                    m["state"] = "waiting"
                if r["fileId"] not in t["metas"]:
                    t["order"].append(r["fileId"])
                t["metas"][r["fileId"]] = m

    @peer.route("GET", r"/WaitingUploadFiles", headers=["X-PFS-TaskId"], body=S.NO_BODY)
    def waiting(req):
        with req.state.lock:
            t = _task(req)
            n = t["batch"] or req.state.extra["up"]["batch"]
            out = []
            for fid in t["order"]:
                m = t["metas"][fid]
                if m["state"] == "waiting":
                    out.append({k: m[k] for k in ("fileId", "parentId", "relativelyPath", "size", "type")})
                    if len(out) >= n:
                        break
            return out

    @peer.route("PUT", r"/UpdateUploadFileMetasState", headers=["X-PFS-TaskId"], body=S.json_array(RESULT))
    def file_states(req):
        body = req.json()
        st = req.state
        with st.lock:
            t = _task(req)
            user = req.user
            checked = []
            for r in body:
                m = t["metas"].get(r.get("fileId"))
                if m is None:
                    S.fail(400, "FileNotExist", "no record %s" % r.get("fileId"))
                if r.get("finishedState") == "uploaded":
                    checked.append((m, r, _check_cluster(st, user, r, m)))
                elif r.get("finishedState") == "error":
                    checked.append((m, r, None))
                else:
                    S.fail(400, "InvalidArgument", "finishedState %r" % r.get("finishedState"))
            for m, r, blocks in checked:
                t["results"].append(r)
                if m["state"] != "waiting":
                    continue
                if blocks is None:
                    m.update(state="error", errorMessage=r.get("errorMessage", ""))
                    continue
                m.update(state="uploaded", cluster=r["cluster"], size=sum(b["size"] for b in blocks))
                st.clusters[r["cluster"]] = [{"index": b["index"], "block": b["block"], "size": b["size"]}
                                             for b in blocks]
                t["handledSubFileTotal"] += 1
                t["handledSize"] += m["size"]

    @peer.route("PUT", r"/CommitTask", headers=["X-PFS-TaskId", "X-PFS-CheckCompleteness"], body=S.NO_BODY)
    def commit(req):
        st = req.state
        with st.lock:
            t = _task(req)
            check = req.header("X-PFS-CheckCompleteness") == "true"
            t["commits"].append(check)
            if check and any(m["state"] == "waiting" for m in t["metas"].values()):
                S.fail(409, "TaskNotComplete", "files still wait for data")
            _commit(st, t, req.user)
            t["runStage"] = "commitToStore"

    @peer.route("GET", r"/UploadTaskState", headers=["X-PFS-TaskId"], body=S.NO_BODY)
    def task_state(req):
        with req.state.lock:
            t = _task(req)
            if t["script"]:
                step = t["script"].pop(0)
                if "data" in step:
                    return step["data"]
            else:
                step = {"runState": "done", "progress": 100}
            t["runState"] = step.get("runState", t["runState"])
            return {"runStage": t["runStage"], "runState": t["runState"],
                    "errorMessage": step.get("errorMessage"), "progress": step.get("progress", 0)}

    @peer.control("GET", "uploadtasks")
    def show(req):
        with req.state.lock:
            return {str(k): v for k, v in req.state.extra["up"]["tasks"].items()}

    @peer.control("POST", "uploadtask")
    def change(req):
        d = req.json()
        with req.state.lock:
            t = C.change_task(d, req.state.extra["up"], "commit_script")
            if t is None:
                return None
            for r in d.get("waiting", []):
                m = dict(r, state="waiting")
                if r["fileId"] not in t["metas"]:
                    t["order"].append(r["fileId"])
                t["metas"][r["fileId"]] = m
            return _public(t)
