"""Locks, versions and share codes of files; and a control that writes new content into a file
(as another client's upload would), so that versions accumulate."""

import base64

import routes_00common as C

S = C.S

# Bit 0 of a node's "state": locked for editing. Every record of the node the server sends carries it.
LOCKED = 1


def _file(req):
    s = C.store_of(req)
    n = C.node_of(req, s, req.header("X-PFS-FileId"))
    return s, n


def register(peer):
    @peer.route("PUT", r"/LockFile", headers=["X-PFS-StoreId", "X-PFS-FileId"], body=S.NO_BODY)
    def lock_file(req):
        st = req.state
        with st.lock:
            s, n = _file(req)
            if n["type"] != 1:
                S.fail(400, "NotFile", "only files are locked")
            lk = st.locks.get((s["id"], n["id"]))
            if lk is not None and lk["lockedBy"] != req.user["id"]:
                S.fail(423, "FileIsLocked", "locked by %s" % lk["lockedUsername"])
            st.locks[(s["id"], n["id"])] = {"storeId": s["id"], "fileId": n["id"], "type": "exclusive",
                                            "lockedBy": req.user["id"], "lockedUsername": req.user["name"],
                                            "lockedTime": S.now()}
            n["state"] = n.get("state", 0) | LOCKED
            return None

    @peer.route("PUT", r"/UnLockFile", headers=["X-PFS-StoreId", "X-PFS-FileId"], body=S.NO_BODY)
    def unlock_file(req):
        st = req.state
        with st.lock:
            s, n = _file(req)
            lk = st.locks.get((s["id"], n["id"]))
            if lk is None:
                S.fail(400, "FileIsNotLocked")
            if lk["lockedBy"] != req.user["id"]:
                S.fail(423, "FileIsLocked", "locked by %s" % lk["lockedUsername"])
            del st.locks[(s["id"], n["id"])]
            n["state"] = n.get("state", 0) & ~LOCKED
            return None

    @peer.route("GET", r"/FileLock", headers=["X-PFS-StoreId", "X-PFS-FileId"], body=S.NO_BODY)
    def file_lock(req):
        st = req.state
        with st.lock:
            s, n = _file(req)
            lk = st.locks.get((s["id"], n["id"]))
            if lk is None:
                S.fail(404, "FileIsNotLocked")
            return dict(lk)

    @peer.route("GET", r"/FileVersions", headers=["X-PFS-StoreId", "X-PFS-FileId"], body=S.NO_BODY)
    def file_versions(req):
        st = req.state
        with st.lock:
            s, n = _file(req)
            return list(st.versions.get((s["id"], n["id"]), []))

    @peer.route("GET", r"/FileVersion", headers=["X-PFS-StoreId", "X-PFS-FileId", "X-PFS-Version"], body=S.NO_BODY)
    def file_version(req):
        st = req.state
        v = req.header_int("X-PFS-Version")
        with st.lock:
            s, n = _file(req)
            for x in st.versions.get((s["id"], n["id"]), []):
                if x["version"] == v:
                    return {k: val for k, val in x.items() if k != "editedUsername"}
            S.fail(404, "VersionNotExist")

    @peer.route("GET", r"/ShareCode", headers=["X-PFS-StoreId", "X-PFS-FileId"], body=S.NO_BODY)
    def get_share_code(req):
        st = req.state
        with st.lock:
            s, n = _file(req)
            sc = st.extra["share_codes"].get("%d/%s" % (s["id"], n["id"]))
            if sc is None:
                S.fail(404, "ShareCodeNotExist")
            return dict(sc)

    @peer.route("PUT", r"/ShareCode",
                headers=["X-PFS-StoreId", "X-PFS-FileId", "X-PFS-Expires", "X-PFS-Password"],
                body=S.NO_BODY)
    def put_share_code(req):
        st = req.state
        password = req.header_b64("X-PFS-Password", required=False, default="")
        expires = req.header_int("X-PFS-Expires")
        with st.lock:
            s, n = _file(req)
            st.extra["share_codes"]["%d/%s" % (s["id"], n["id"])] = {
                "storeId": str(s["id"]), "fileId": n["id"], "userId": str(req.user["id"]),
                "code": C.b64(S.new_id().encode())[:8], "password": password, "time": S.now(), "expires": expires}
            return None

    @peer.route("DELETE", r"/ShareCode", headers=["X-PFS-StoreId", "X-PFS-FileId"], body=S.NO_BODY)
    def delete_share_code(req):
        st = req.state
        with st.lock:
            s, n = _file(req)
            if st.extra["share_codes"].pop("%d/%s" % (s["id"], n["id"]), None) is None:
                S.fail(404, "ShareCodeNotExist")
            return None

    @peer.control("POST", "file_content")
    def file_content(req):
        """{"storeId", "fileId", "blocks_b64": [...], "account"}: new content for the file; its
        blocks go to the object service, its block list to the clusters, and a version is added."""
        d = req.json()
        st = req.state
        blocks = [base64.b64decode(b) for b in d.get("blocks_b64", [])]
        with st.lock:
            s = st.store(d["storeId"])
            n = st.node(s["id"], d["fileId"])
            u = st.users[d.get("account", "alice")]
            cid, lst = st.put_cluster(blocks) if blocks else ("", [])
            s["used"] += sum(len(b) for b in blocks) - n["size"]
            n["size"] = sum(len(b) for b in blocks)
            n["cluster"] = cid
            n["offset"] = 0
            n["isMergeCluster"] = False
            n["editedBy"] = n["modifiedBy"] = u["id"]
            n["editedTime"] = S.now()
            n["version"] = n.get("version", 1) + 1
            st.touch(n)
            st.versions.setdefault((s["id"], n["id"]), []).append({
                "version": n["version"], "storeId": s["id"], "fileId": n["id"], "name": n["name"],
                "size": n["size"], "cluster": cid, "offset": 0, "editedBy": u["id"],
                "editedTime": n["editedTime"], "editedUsername": u["name"]})
            return {"node": C.wire(st, n), "cluster": cid, "blocks": lst}
