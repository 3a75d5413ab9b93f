"""The recycle bin: what /DeleteFiles took out of a store, kept with its subtree until it is
restored, deleted for good or the bin is emptied."""

import routes_00common as C

S = C.S


def _entries(req):
    """(store, id, entry) of every entry in the user's stores."""
    st = req.state
    out = []
    for s in sorted(st.user_stores(req.user), key=lambda x: x["id"]):
        for i, e in st.recycle.get(s["id"], {}).items():
            out.append((s, i, e))
    return out


def _find(req, ids):
    by_id = {i: (s, e) for s, i, e in _entries(req)}
    found = []
    for i in ids:
        if i not in by_id:
            S.fail(404, "FileNotExist", "not in the recycle bin: " + i)
        found.append((i,) + by_id[i])
    return found


def _ids(req):
    ids = req.json()
    if not isinstance(ids, list) or not all(isinstance(i, str) for i in ids):
        S.fail(400, "InvalidArgument", "body must be a JSON array of ids")
    return ids


def register(peer):
    @peer.route("GET", r"/RecycleFiles", headers=[], body=S.NO_BODY)
    def recycle_files(req):
        st = req.state
        with st.lock:
            out = []
            for s, i, e in _entries(req):
                d = C.wire(st, e["node"], with_empty=False)
                d["deletedTime"] = e["deletedTime"]
                out.append(d)
            return out

    @peer.route("DELETE", r"/RecycleFiles", headers=[], body=S.JSON_ARRAY)
    def delete_recycle_files(req):
        st = req.state
        ids = _ids(req)
        with st.lock:
            for i, s, e in _find(req, ids):
                del st.recycle[s["id"]][i]
            st.extra["recycle_mtime"] = S.now()
            return None

    @peer.route("PUT", r"/RestoreFiles", headers=[], body=S.JSON_ARRAY)
    def restore_files(req):
        st = req.state
        ids = _ids(req)
        with st.lock:
            found = _find(req, ids)
            for i, s, e in found:
                n = e["node"]
                parent = n["parentId"] if n["parentId"] in st.nodes[s["id"]] else S.ROOT_ID
                if C.child_named(st, s["id"], parent, n["name"]):
                    S.fail(409, "FileNameRepeat", n["name"])
            for i, s, e in found:
                n = e["node"]
                if n["parentId"] not in st.nodes[s["id"]]:
                    n["parentId"] = S.ROOT_ID
                restored = [n] + e["subtree"]
                C.attach(st, s, restored)
                gone = {x["id"] for x in restored}
                log = st.extra["deleted"].get(s["id"], [])
                log[:] = [x for x in log if x["id"] not in gone]
                del st.recycle[s["id"]][i]
            st.extra["recycle_mtime"] = S.now()
            return None

    @peer.route("GET", r"/RecycleModifyTime", headers=[], body=S.NO_BODY)
    def recycle_modify_time(req):
        with req.state.lock:
            return req.state.extra["recycle_mtime"]

    @peer.route("DELETE", r"/ClearRecycle", headers=[], body=S.NO_BODY)
    def clear_recycle(req):
        st = req.state
        with st.lock:
            for s, i, e in _entries(req):
                del st.recycle[s["id"]][i]
            st.extra["recycle_mtime"] = S.now()
            return None

    @peer.route("GET", r"/RecycleDirectoryDetail", headers=["X-PFS-DirId"], body=S.NO_BODY)
    def recycle_directory_detail(req):
        st = req.state
        dir_id = req.header("X-PFS-DirId")
        with st.lock:
            i, s, e = _find(req, [dir_id])[0]
            n = e["node"]
            if n["type"] != 0:
                S.fail(400, "NotDirectory")
            files = [x for x in e["subtree"] if x["type"] == 1]
            return {"id": n["id"], "pId": n["parentId"], "storeId": str(s["id"]), "userId": str(e["deletedBy"]),
                    "name": n["name"], "path": e["path"], "size": sum(x["size"] for x in files),
                    "dirNum": sum(1 for x in e["subtree"] if x["type"] == 0), "fileNum": len(files),
                    "time": e["deletedTime"]}
