"""The commit of uploaded nodes: POST /BatchFileMeta.

Header X-PFS-StoreId; body a JSON array of node records ("id", "parentId", "storeId", "name",
"type", "size", the four times, "cluster", "offset", optional "isMergeCluster" and "blocks":
[{"index", "block", "size"}]). The whole batch is checked first and lands only when every record
passes, in the order given (a parent may come earlier in the same batch):
  StoreNotExist (404)        the store is unknown; PermissionDenied (403) for a non-member, or a
                             user denied "createFile" in the store (POST /__peer/deny)
  InvalidArgument (400)      not an array, a record that is not an object or lacks a member, a
                             record of another store, a type other than 0 or 1, the root
  FileNotExist (404)         the parent is neither in the store nor earlier in the batch
  NotDirectory (400)         the parent is a file
  InvalidFileName (400)      a name the server refuses
  FileNameRepeat (409)       another node of the parent has the name
  FileIsLocked (423)         an existing file that another user holds locked
  BlockNotExist (400)        a block the record names is not in the object service, or a
                             non-empty file names no blocks and its cluster is unknown
  InvalidBlockCluster (400)  the cluster is not the MD5 of the block names in index order
A record of a known id updates that node (a file gets a new version); a new one is created. The
cluster's block list is kept, so GET /BlockCluster answers it afterwards. The reply's data lists the
nodes of the batch as the server holds them now, each with its "id", in the order sent.
"batch_answer" in /__peer/config answers otherwise, as other servers may: "null" (the records are
stored, data null), "absent" (stored, the reply has no data member), "first" (only the batch's
first record is stored, and the data lists it alone).
Every commit is appended to state.extra["batches"] as {"storeId", "ids"}.
"""

import hashlib
import json

import routes_00common as C

S = C.S

REQUIRED = ("id", "parentId", "storeId", "name", "type", "size", "cluster", "offset")
TIMES = ("createdTime", "accessedTime", "editedTime", "modifiedTime")


def _init(st):
    st.extra.setdefault("batches", [])


def _check(st, s, user, records):
    """Raises the batch's first refusal; returns nothing when every record passes."""
    sid = s["id"]
    nodes = st.nodes[sid]
    kinds = {}                       # ids of this batch -> type, for parents earlier in the batch
    names = {}                       # (parent, name) -> id, as the batch leaves them
    for r in records:
        if not isinstance(r, dict) or any(k not in r for k in REQUIRED):
            S.fail(400, "InvalidArgument", "a record lacks a member")
        if str(r["storeId"]) != str(sid):
            S.fail(400, "InvalidArgument", "record %s belongs to store %s" % (r["id"], r["storeId"]))
        if r["type"] not in (0, 1) or r["id"] == S.ROOT_ID or not r["id"] or r["id"] == r["parentId"]:
            S.fail(400, "InvalidArgument", "record %s is not a node" % r["id"])
        C.check_name(r["name"])
        parent_type = kinds.get(r["parentId"])
        if parent_type is None:
            p = nodes.get(r["parentId"])
            if p is None:
                S.fail(404, "FileNotExist", "parent %s does not exist" % r["parentId"])
            parent_type = p["type"]
        if parent_type != 0:
            S.fail(400, "NotDirectory", "parent %s is a file" % r["parentId"])
        clash = names.get((r["parentId"], r["name"]))
        if clash is None:
            other = C.child_named(st, sid, r["parentId"], r["name"], exclude=r["id"])
            clash = other["id"] if other is not None else None
        if clash is not None and clash != r["id"]:
            S.fail(409, "FileNameRepeat", r["name"])
        old = nodes.get(r["id"])
        if old is not None:
            C.check_not_locked(st, sid, [r["id"]], user)
        if r["type"] == 1 and int(r["size"]) > 0:
            blocks = r.get("blocks")
            if not blocks:
                if r["cluster"] not in st.clusters:
                    S.fail(400, "BlockNotExist", "no blocks for cluster %s" % r["cluster"])
            else:
                for b in blocks:
                    if b["block"] not in st.blocks:
                        S.fail(400, "BlockNotExist", b["block"])
                joined = "".join(b["block"] for b in sorted(blocks, key=lambda b: b["index"]))
                if hashlib.md5(joined.encode()).hexdigest().upper() != r["cluster"]:
                    S.fail(400, "InvalidBlockCluster", r["cluster"])
        kinds[r["id"]] = r["type"]
        names[(r["parentId"], r["name"])] = r["id"]


def _apply(st, s, user, r):
    sid = s["id"]
    n = st.nodes[sid].get(r["id"])
    is_new = n is None
    if is_new:
        n = st.add_node(sid, r["parentId"], r["name"], r["type"], user["id"])
        del st.nodes[sid][n["id"]]
        n["id"] = r["id"]
        st.nodes[sid][n["id"]] = n
    else:
        if n["type"] == 1:
            s["used"] -= n["size"]
        st.nodes[sid].move(n, r["parentId"])
        n["name"] = r["name"]
        n["modifiedBy"] = user["id"]
        st.nodes[sid][r["parentId"]]["isEmpty"] = False
    for k in TIMES:
        if k in r:
            n[k] = int(r[k])
    n["editedBy"] = user["id"]
    if r["type"] == 1:
        n["size"] = int(r["size"])
        s["used"] += n["size"]
        n["cluster"] = r["cluster"]
        n["offset"] = int(r["offset"])
        n["isMergeCluster"] = bool(r.get("isMergeCluster", False))
        n["isEmpty"] = n["size"] == 0
        if r.get("blocks"):
            st.clusters[r["cluster"]] = [{"index": b["index"], "block": b["block"], "size": b["size"]}
                                         for b in sorted(r["blocks"], key=lambda b: b["index"])]
        if is_new:
            C.add_first_version(st, s, n, user)
        else:
            n["version"] += 1
            st.versions.setdefault((sid, n["id"]), []).append({
                "version": n["version"], "storeId": sid, "fileId": n["id"], "name": n["name"], "size": n["size"],
                "cluster": n["cluster"], "offset": n["offset"], "editedBy": user["id"],
                "editedTime": n["editedTime"], "editedUsername": user["name"]})
    st.touch(n)


# A node record as the client sends it; "isMergeCluster" and "blocks" only when they are set.
RECORD = S.json_object("id", "parentId", "storeId", "name", "type", "size", "createdBy", "accessedBy", "editedBy",
                       "modifiedBy", "createdTime", "accessedTime", "editedTime", "modifiedTime", "cluster",
                       "isMergeCluster", "offset",
                       nested={"blocks": S.json_array(S.json_object("index", "block", "size"))})


def register(peer):
    peer.on_reset(_init)

    @peer.route("POST", r"/BatchFileMeta", headers=["X-PFS-StoreId"], body=S.json_array(RECORD))
    def batch_file_meta(req):
        st = req.state
        records = req.json()
        if not isinstance(records, list):
            S.fail(400, "InvalidArgument", "body must be a JSON array of records")
        with st.lock:
            s = C.store_of(req)
            if (req.user["account"], s["id"], "createFile") in st.extra["denied"]:
                S.fail(403, "PermissionDenied", "no right to create in this store")
            _check(st, s, req.user, records)
            answer = st.config.get("batch_answer", "nodes")
            if answer == "first":
                records = records[:1]
            for r in records:
                _apply(st, s, req.user, r)
            st.extra["batches"].append({"storeId": s["id"], "ids": [r["id"] for r in records]})
            if answer == "null":
                return None
            if answer == "absent":
                return S.Reply(200, json.dumps({"code": "OK", "message": ""}))
            return [C.wire(st, st.nodes[s["id"]][r["id"]]) for r in records]
