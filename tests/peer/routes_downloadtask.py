"""Download tasks: the server keeps each task's stage, state and counters, builds the list of
what a folder task covers and hands out the files that still wait.

  POST /DownloadTask                 X-PFS-StoreId, -FileId, -MessageId, -LocalPath (percent-
                                     encoded: the node's own local path, kept as text), -Conflict,
                                     -Version -> the task (runStage "wait")
  GET  /DownloadTask                 X-PFS-TaskId -> the task; while the list loads, each GET takes
                                     the next step of the task's load script
  PUT  /ClearLoadedFileMetas         forgets the list and the counters
  PUT  /LoadFileMetas                X-PFS-StoreId, -FileId (the task's): builds the list (folders
                                     before their contents; relativelyPath = the local path of each
                                     entry below the task's local path); runStage "loadFileMeta"; a
                                     file task's file reported "error" waits again
  GET  /WaitingDownloadFiles         up to "batch" entries not reported yet, in list order
  PUT  /UpdateDownloadFileMetasState [{fileId, finishedState, errorMessage}]: an entry reported
                                     is not listed again; handled counters grow
  PUT  /UpdateDownloadTaskStageState X-PFS-runStage (empty: unchanged), -runState, -runState-errorMessage
  GET  /DownloadTaskState            {runStage, runState, progress, handledSize}

Control:
  GET  /__peer/downloadtasks         every task with its list ("list"), reports ("reports") and
                                     stage history ("history": [stage, state, message])
  POST /__peer/downloadtask          {"id", "set": {field: value}, "batch": n, "load_script":
                                     [{"progress", "runState"}], "entries": [extra list entries],
                                     "entry_set": {fileId: {field: value}}}
  POST /__peer/dlfile                {"storeId", "parentId", "name", "content_b64", "prefix_b64",
                                     "suffix_b64"}: a file node whose blocks the object service
                                     holds (10 MiB blocks; with a prefix or suffix one block shared
                                     with other bytes, the file at the prefix's length); or
                                     {..., "block_names": [...]}: made of blocks already stored
  POST /__peer/rawcluster            {"cluster", "list"}: a block list served as given
  POST /__peer/corruptblock          {"name", "b64"}: the object service serves other bytes
                                     under the block's name
"""

import base64
import hashlib
import urllib.parse

import routes_00common as C

S = C.S

PUBLIC = ("id", "type", "createdTime", "updatedTime", "finishedTime", "storeId", "parentId", "fileId",
          "subFileTotal", "subDirTotal", "size", "localPath", "conflict", "runStage", "runState", "progress",
          "handledSize", "handledSubDirTotal", "handledSubFileTotal", "errorMessage")
BLOCK = 10 * 1024 * 1024


def init(st):
    st.extra["down"] = {"next": 1, "tasks": {}, "batch": 100}


def _task(req):
    return C.task_of(req, req.state.extra["down"]["tasks"], "download")


def _public(t):
    return {k: t[k] for k in PUBLIC}


def _entry(n, abs_path):
    return {"fileId": n["id"], "type": n["type"], "relativelyPath": abs_path, "size": n["size"],
            "cluster": n["cluster"], "offset": n.get("offset", 0)}


def _load(st, t):
    sid = int(t["storeId"])
    node = st.node(sid, t["fileId"])
    base = t["localPath"].rstrip("/")
    if node["type"] != 0:
        lst = [_entry(node, t["localPath"])]
    else:
        # Folders before their contents, in one pass over the store (large trees stay fast).
        kids = {}
        for n in st.nodes[sid].values():
            if n["id"] != S.ROOT_ID:
                kids.setdefault(n["parentId"], []).append(n)
        paths = {node["id"]: base}
        lst = []
        todo = [node["id"]]
        while todo:
            cur = todo.pop(0)
            for n in kids.get(cur, []):
                paths[n["id"]] = paths[cur] + "/" + n["name"]
                lst.append(_entry(n, paths[n["id"]]))
                todo.append(n["id"])
    t["list"] = lst
    t["states"] = {}
    t["subFileTotal"] = sum(1 for e in lst if e["type"] != 0)
    t["subDirTotal"] = sum(1 for e in lst if e["type"] == 0)
    t["size"] = sum(e["size"] for e in lst if e["type"] != 0)


def register(peer):
    peer.on_reset(init)

    @peer.route("POST", r"/DownloadTask",
                headers=["X-PFS-StoreId", "X-PFS-FileId", "X-PFS-MessageId", "X-PFS-LocalPath", "X-PFS-Conflict",
                         "X-PFS-Version"],
                body=S.NO_BODY)
    def create(req):
        st = req.state
        with st.lock:
            s = C.store_of(req)
            n = C.node_of(req, s, req.header("X-PFS-FileId"))
            # Kept as text: bytes that are no UTF-8 become U+FFFD.
            local_path = urllib.parse.unquote(req.header("X-PFS-LocalPath"), errors="replace")
            down = st.extra["down"]
            tid = down["next"]
            down["next"] += 1
            now = S.now()
            t = {"id": tid, "type": 0 if n["type"] == 0 else 1, "createdTime": now, "updatedTime": now,
                 "finishedTime": 0, "storeId": str(s["id"]), "parentId": n["parentId"], "fileId": n["id"],
                 "subFileTotal": 0 if n["type"] == 0 else 1, "subDirTotal": 0, "size": n["size"],
                 "localPath": local_path, "conflict": req.header("X-PFS-Conflict"),
                 "runStage": "wait", "runState": "waiting", "progress": 0, "handledSize": 0,
                 "handledSubDirTotal": 0, "handledSubFileTotal": 0, "errorMessage": None,
                 "messageId": req.header("X-PFS-MessageId", required=False, default=""),
                 "version": req.header_int("X-PFS-Version"), "user": req.user["id"], "list": [], "states": {},
                 "history": [], "reports": [], "script": [], "batch": None, "loads": 0}
            down["tasks"][tid] = t
            return _public(t)

    @peer.route("GET", r"/DownloadTask", headers=["X-PFS-TaskId"], body=S.NO_BODY)
    def get(req):
        with req.state.lock:
            t = _task(req)
            if t["runStage"] == "loadFileMeta" and t["script"]:
                step = t["script"].pop(0)
                t["progress"] = step.get("progress", t["progress"])
                t["runState"] = step.get("runState", t["runState"])
            return _public(t)

    @peer.route("PUT", r"/ClearLoadedFileMetas", headers=["X-PFS-TaskId"], body=S.NO_BODY)
    def clear(req):
        with req.state.lock:
            t = _task(req)
            t.update(list=[], states={}, progress=0, handledSize=0, handledSubDirTotal=0, handledSubFileTotal=0)

    @peer.route("PUT", r"/LoadFileMetas", headers=["X-PFS-TaskId", "X-PFS-StoreId", "X-PFS-FileId"], body=S.NO_BODY)
    def load(req):
        st = req.state
        with st.lock:
            t = _task(req)
            if req.header("X-PFS-StoreId") != t["storeId"] or req.header("X-PFS-FileId") != t["fileId"]:
                S.fail(400, "InvalidArgument", "not the task's file")
            t["loads"] += 1
            if not t["list"]:
                _load(st, t)
            elif t["type"] != 0:
                # A file task loads on every run: its file, failed in an earlier run, waits again.
                t["states"] = {k: v for k, v in t["states"].items() if v != "error"}
            t["runStage"] = "loadFileMeta"
            t["runState"] = "running"
            t["progress"] = 0 if t["script"] else 100

    @peer.route("GET", r"/WaitingDownloadFiles", headers=["X-PFS-TaskId"], body=S.NO_BODY)
    def waiting(req):
        with req.state.lock:
            t = _task(req)
            n = t["batch"] or req.state.extra["down"]["batch"]
            out = [dict(e) for e in t["list"] if e["fileId"] not in t["states"]]
            return out[:n]

    @peer.route("PUT", r"/UpdateDownloadFileMetasState", headers=["X-PFS-TaskId"],
                body=S.json_array(S.json_object("fileId", "finishedState", "errorMessage")))
    def file_states(req):
        body = req.json()
        with req.state.lock:
            t = _task(req)
            entries = {e["fileId"]: e for e in t["list"]}
            for r in body:
                if r.get("fileId") not in entries or r.get("finishedState") not in ("downloaded", "error"):
                    S.fail(400, "InvalidArgument", "bad report %r" % r)
            for r in body:
                t["reports"].append(r)
                if r["fileId"] in t["states"]:
                    continue
                t["states"][r["fileId"]] = r["finishedState"]
                e = entries[r["fileId"]]
                if r["finishedState"] == "downloaded":
                    if e["type"] == 0:
                        t["handledSubDirTotal"] += 1
                    else:
                        t["handledSubFileTotal"] += 1
                        t["handledSize"] += e["size"]

    @peer.route("PUT", r"/UpdateDownloadTaskStageState",
                headers=C.STAGE_STATE_HEADERS, body=S.NO_BODY)
    def stage_state(req):
        with req.state.lock:
            t = _task(req)
            if C.set_stage_state(req, t) == "done":
                t["finishedTime"] = S.now()

    @peer.route("GET", r"/DownloadTaskState", headers=["X-PFS-TaskId"], body=S.NO_BODY)
    def task_state(req):
        with req.state.lock:
            t = _task(req)
            return {"runStage": t["runStage"], "runState": t["runState"], "progress": t["progress"],
                    "handledSize": t["handledSize"]}

    @peer.control("GET", "downloadtasks")
    def show(req):
        with req.state.lock:
            return {str(k): v for k, v in req.state.extra["down"]["tasks"].items()}

    @peer.control("POST", "downloadtask")
    def change(req):
        d = req.json()
        with req.state.lock:
            t = C.change_task(d, req.state.extra["down"], "load_script")
            if t is None:
                return None
            t["list"].extend(d.get("entries", []))
            for e in t["list"]:
                e.update(d.get("entry_set", {}).get(e["fileId"], {}))
            return _public(t)

    @peer.control("POST", "dlfile")
    def dlfile(req):
        d = req.json()
        st = req.state
        with st.lock:
            if "block_names" in d:
                # Blocks the object service holds already, in index order.
                lst = [{"index": i, "block": b, "size": S.block_size(st.blocks, b)} for i, b in enumerate(d["block_names"])]
                u = st.users[d.get("account", "alice")]
                n = st.add_node(int(d["storeId"]), d.get("parentId", S.ROOT_ID), d["name"], 1, u["id"],
                                size=sum(x["size"] for x in lst))
                cid = hashlib.md5("".join(d["block_names"]).encode()).hexdigest().upper()
                st.clusters[cid] = lst
                n["cluster"] = cid
                return C.wire(st, n)
            content = base64.b64decode(d.get("content_b64", ""))
            prefix = base64.b64decode(d.get("prefix_b64", ""))
            suffix = base64.b64decode(d.get("suffix_b64", ""))
            u = st.users[d.get("account", "alice")]
            n = st.add_node(int(d["storeId"]), d.get("parentId", S.ROOT_ID), d["name"], 1, u["id"],
                            size=len(content))
            if content:
                if prefix or suffix:
                    cid, _ = st.put_cluster([prefix + content + suffix])
                    n["offset"] = len(prefix)
                else:
                    cid, _ = st.put_cluster([content[i:i + BLOCK] for i in range(0, len(content), BLOCK)])
                n["cluster"] = cid
            return C.wire(st, n)

    @peer.control("POST", "corruptblock")
    def corruptblock(req):
        d = req.json()
        with req.state.lock:
            req.state.blocks[d["name"]] = base64.b64decode(d["b64"])

    @peer.control("POST", "rawcluster")
    def rawcluster(req):
        d = req.json()
        with req.state.lock:
            req.state.clusters[d["cluster"]] = d["list"]
            return {"cluster": d["cluster"]}

