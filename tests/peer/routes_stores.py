"""Store endpoints: records, kinds, create/update/delete, changes by timestamp, subtree pages,
user view. (The mirror is in routes_mirror.)"""

import routes_00common as C

S = C.S

KINDS = ("private", "cooperative", "public")


def store_record(s):
    return {k: v for k, v in s.items() if k != "members"}


def _scope(req, s):
    """The nodes a timestamp call covers: the subtree of X-PFS-DirId, or the whole store."""
    st = req.state
    dir_id = req.headers.get("X-PFS-DirId")
    if not dir_id or dir_id == S.ROOT_ID:
        return [n for n in st.nodes[s["id"]].values() if n["id"] != S.ROOT_ID], None
    d = C.node_of(req, s, dir_id)
    if d["type"] != 0:
        S.fail(400, "NotDirectory")
    return C.subtree(st, s["id"], dir_id), dir_id


def _ignore_own(req):
    v = req.header("X-PFS-IgnoreOwn")
    if v not in ("true", "false"):
        S.fail(400, "InvalidArgument", "X-PFS-IgnoreOwn must be true or false")
    return v == "true"


def _changed_after(req, n, ts, own):
    # Changed after the time stamp, leaving out the caller's own changes when it asked for that.
    return C.node_time(n) > ts and not (own and n["modifiedBy"] == req.user["id"])


def register(peer):
    @peer.route("GET", r"/Store", headers=["X-PFS-StoreId"], body=S.NO_BODY)
    def get_store(req):
        with req.state.lock:
            return store_record(C.store_of(req))

    @peer.route("POST", r"/Store", headers=[], body=S.json_object("acl", "name", "type"))
    def create_store(req):
        st = req.state
        body = req.json()
        if not isinstance(body, dict) or not isinstance(body.get("acl"), list):
            S.fail(400, "InvalidArgument", "body needs acl, name and type")
        name, kind = body.get("name"), body.get("type")
        if not isinstance(name, str) or not isinstance(kind, str):
            S.fail(400, "InvalidArgument", "body needs acl, name and type")
        C.check_name(name)
        if kind not in KINDS:
            S.fail(400, "InvalidArgument", "unknown store type " + kind)
        with st.lock:
            for s in st.user_stores(req.user):
                if s["type"] == kind and s["name"] == name:
                    S.fail(409, "FileNameRepeat")
            s = st.create_store(name, req.user["id"], kind)
            return str(s["id"])

    @peer.route("PUT", r"/Store",
                headers=["X-PFS-StoreId"],
                body=S.json_object("name", "type", "manager", null=True))
    def update_store(req):
        st = req.state
        body = req.json()
        if body is None:
            body = {}
        if not isinstance(body, dict):
            S.fail(400, "InvalidArgument", "body must be an object or null")
        with st.lock:
            s = C.store_of(req)
            if s["manager"] != req.user["id"]:
                S.fail(403, "PermissionDenied", "only the manager changes a store")
            if "name" in body:
                C.check_name(body["name"])
                for o in st.user_stores(req.user):
                    if o is not s and o["type"] == body.get("type", s["type"]) and o["name"] == body["name"]:
                        S.fail(409, "FileNameRepeat")
                s["name"] = body["name"]
            if "type" in body:
                if body["type"] not in KINDS:
                    S.fail(400, "InvalidArgument", "unknown store type")
                s["type"] = body["type"]
            if "manager" in body:
                if not isinstance(body["manager"], int) or st.user_by_id(body["manager"]) is None:
                    S.fail(400, "InvalidArgument", "unknown manager")
                s["manager"] = body["manager"]
                if body["manager"] not in s["members"]:
                    s["members"].append(body["manager"])
            s["modifiedTime"] = S.now()
            return None

    @peer.route("DELETE", r"/Store", headers=["X-PFS-StoreId", "X-PFS-Password"], body=S.NO_BODY)
    def delete_store(req):
        st = req.state
        password = req.header("X-PFS-Password")
        with st.lock:
            s = C.store_of(req)
            if password != req.user["password"]:
                S.fail(403, "InvalidPassword", "password is wrong")
            if s["manager"] != req.user["id"]:
                S.fail(403, "PermissionDenied", "only the manager deletes a store")
            del st.stores[s["id"]]
            del st.nodes[s["id"]]
            st.recycle.pop(s["id"], None)
            return None

    @peer.route("GET", r"/Stores", headers=["X-PFS-Type"], body=S.NO_BODY)
    def stores(req):
        kind = req.header("X-PFS-Type")
        with req.state.lock:
            return [store_record(s) for s in sorted(req.state.user_stores(req.user), key=lambda x: x["id"])
                    if s["type"] == kind]

    @peer.route("GET", r"/StoreView", headers=[], body=S.NO_BODY)
    def store_view(req):
        return list(KINDS)

    @peer.route("GET", r"/FilesByTimestamp",
                headers=["X-PFS-StoreId", "X-PFS-DirId", "X-PFS-Timestamp", "X-PFS-IgnoreOwn"],
                body=S.NO_BODY)
    def files_by_timestamp(req):
        st = req.state
        ts = req.header_int("X-PFS-Timestamp")
        own = _ignore_own(req)
        with st.lock:
            s = C.store_of(req)
            nodes, _ = _scope(req, s)
            sel = sorted((n for n in nodes if _changed_after(req, n, ts, own)),
                         key=lambda n: (C.node_time(n), n["sn"]))
            limit = int(st.config.get("timestamp_page", 1000))
            if len(sel) > limit:
                # A page never splits the nodes of one second: the next page starts after it.
                last = C.node_time(sel[limit - 1])
                sel = [n for n in sel if C.node_time(n) <= last]
            return [C.wire(st, n) for n in sel]

    @peer.route("GET", r"/FileCountByTimestamp",
                headers=["X-PFS-StoreId", "X-PFS-DirId", "X-PFS-Timestamp", "X-PFS-IgnoreOwn"],
                body=S.NO_BODY)
    def file_count_by_timestamp(req):
        st = req.state
        ts = req.header_int("X-PFS-Timestamp")
        own = _ignore_own(req)
        with st.lock:
            s = C.store_of(req)
            nodes, _ = _scope(req, s)
            return sum(1 for n in nodes if _changed_after(req, n, ts, own))

    @peer.route("GET", r"/DeletedFilesByTimestamp",
                headers=["X-PFS-StoreId", "X-PFS-DeleteTime", "X-PFS-IgnoreOwn"],
                body=S.NO_BODY)
    def deleted_files_by_timestamp(req):
        st = req.state
        ts = req.header_int("X-PFS-DeleteTime")
        own = _ignore_own(req)
        with st.lock:
            s = C.store_of(req)
            log = [e for e in st.extra["deleted"].get(s["id"], [])
                   if e["time"] > ts and not (own and e["by"] == req.user["id"])]
            return {"timestamp": max([e["time"] for e in log], default=ts), "ids": [e["id"] for e in log]}

    @peer.route("GET", r"/AllSubFiles",
                headers=["X-PFS-StoreId", "X-PFS-DirId", "X-PFS-RecordBegin", "X-PFS-RecordCount", "X-PFS-StoreMTime"],
                body=S.NO_BODY)
    def all_sub_files(req):
        st = req.state
        begin = req.header_int("X-PFS-RecordBegin")
        count = req.header_int("X-PFS-RecordCount")
        req.header_int("X-PFS-StoreMTime")
        with st.lock:
            s = C.store_of(req)
            dir_id = req.header("X-PFS-DirId")
            C.node_of(req, s, dir_id)
            nodes = sorted(C.subtree(st, s["id"], dir_id), key=lambda n: n["sn"])
            return [C.wire(st, n) for n in nodes[begin:begin + count]]

    @peer.route("GET", r"/UserView", headers=["X-PFS-StoreId"], body=S.NO_BODY)
    def user_view(req):
        st = req.state
        with st.lock:
            s = C.store_of(req)
            files = [n for n in st.nodes[s["id"]].values() if n["type"] == 1]
            return {"totalFileCount": len(files), "totalFileSize": sum(n["size"] for n in files),
                    "lastFileMTime": max([C.node_time(n) for n in files], default=0)}
