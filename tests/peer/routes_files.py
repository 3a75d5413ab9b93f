"""File and directory endpoints, and the path and lookup endpoints."""

import routes_00common as C

S = C.S


def _ids_body(req):
    ids = req.json()
    if not isinstance(ids, list) or not all(isinstance(i, str) for i in ids):
        S.fail(400, "InvalidArgument", "body must be a JSON array of ids")
    return ids


def _create(req, type_):
    st = req.state
    s = C.store_of(req)
    dir_id = req.header("X-PFS-DirId")
    name = req.header_pct("X-PFS-Name")
    C.check_name(name)
    with st.lock:
        if (req.user["account"], s["id"], "createFile") in st.extra["denied"]:
            S.fail(403, "PermissionDenied", "no right to create in this store")
        n = st.add_node(s["id"], dir_id, name, type_, req.user["id"])
        if type_ == 1:
            C.add_first_version(st, s, n, req.user)
        return C.wire(st, n)


def register(peer):
    @peer.route("POST", r"/File/Create", headers=["X-PFS-StoreId", "X-PFS-DirId", "X-PFS-Name"], body=S.NO_BODY)
    def create_file(req):
        return _create(req, 1)

    @peer.route("POST", r"/Directory", headers=["X-PFS-StoreId", "X-PFS-DirId", "X-PFS-Name"], body=S.NO_BODY)
    def create_directory(req):
        return _create(req, 0)

    @peer.route("GET", r"/DirectSubFiles",
                headers=["X-PFS-StoreId", "X-PFS-DirId", "X-PFS-CheckSubEmpty"],
                body=S.NO_BODY)
    def direct_sub_files(req):
        st = req.state
        s = C.store_of(req)
        dir_id = req.header("X-PFS-DirId")
        check_empty = req.headers.get("X-PFS-CheckSubEmpty") == "true"
        with st.lock:
            d = C.node_of(req, s, dir_id)
            if d["type"] != 0:
                S.fail(400, "NotDirectory")
            kids = sorted(st.children(s["id"], dir_id), key=lambda n: (n["type"], n["name"]))
            return [C.wire(st, n, with_empty=check_empty) for n in kids]

    @peer.route("GET", r"/FileInfo", headers=["X-PFS-StoreId", "X-PFS-FileId"], body=S.NO_BODY)
    def file_info(req):
        st = req.state
        s = C.store_of(req)
        with st.lock:
            return C.wire(st, C.node_of(req, s, req.header("X-PFS-FileId")))

    def _delete(req, keep):
        st = req.state
        s = C.store_of(req)
        ids = _ids_body(req)
        with st.lock:
            nodes = []
            for i in ids:
                if i == S.ROOT_ID:
                    S.fail(403, "PermissionDenied", "the root cannot be deleted")
                n = C.node_of(req, s, i)
                nodes.append(n)
            C.check_not_locked(st, s["id"], [n["id"] for n in nodes], req.user)
            for n in nodes:
                if n["id"] not in st.nodes[s["id"]]:
                    continue            # inside a directory deleted just before
                removed = C.detach(st, s, n, req.user)
                if keep:
                    st.recycle[s["id"]][n["id"]] = {
                        "node": n, "subtree": removed[1:], "deletedTime": S.now(), "deletedBy": req.user["id"],
                        "path": C.name_path(st, s["id"], n) if n["parentId"] in st.nodes[s["id"]] else "/" + n["name"]}
                    st.extra["recycle_mtime"] = S.now()
            return None

    @peer.route("DELETE", r"/DeleteFiles", headers=["X-PFS-StoreId"], body=S.JSON_ARRAY)
    def delete_files(req):
        return _delete(req, True)

    @peer.route("DELETE", r"/RemoveFiles", headers=["X-PFS-StoreId"], body=S.JSON_ARRAY)
    def remove_files(req):
        return _delete(req, False)

    @peer.route("PUT", r"/RenameFile", headers=["X-PFS-StoreId", "X-PFS-FileId", "X-PFS-Name"], body=S.NO_BODY)
    def rename_file(req):
        st = req.state
        s = C.store_of(req)
        fid = req.header("X-PFS-FileId")
        name = req.header_pct("X-PFS-Name")
        C.check_name(name)
        with st.lock:
            n = C.node_of(req, s, fid)
            if fid == S.ROOT_ID:
                S.fail(403, "PermissionDenied", "the root cannot be renamed")
            C.check_not_locked(st, s["id"], [fid], req.user)
            if C.child_named(st, s["id"], n["parentId"], name, exclude=fid):
                S.fail(409, "FileNameRepeat")
            n["name"] = name
            n["modifiedBy"] = req.user["id"]
            st.touch(n)
            return None

    @peer.route("PUT", r"/FileWinAttr", headers=["X-PFS-StoreId", "X-PFS-FileId", "X-PFS-Attribute"], body=S.NO_BODY)
    def file_win_attr(req):
        st = req.state
        s = C.store_of(req)
        with st.lock:
            n = C.node_of(req, s, req.header("X-PFS-FileId"))
            n["attr"] = req.header_int("X-PFS-Attribute")
            st.touch(n)
            return None

    @peer.route("PUT", r"/FileTime",
                headers=["X-PFS-StoreId", "X-PFS-FileId", "X-PFS-CTime", "X-PFS-ATime", "X-PFS-MTime", "X-PFS-ChTime"],
                body=S.NO_BODY)
    def file_time(req):
        st = req.state
        s = C.store_of(req)
        with st.lock:
            n = C.node_of(req, s, req.header("X-PFS-FileId"))
            for h, k in (("X-PFS-CTime", "createdTime"), ("X-PFS-ATime", "accessedTime"),
                         ("X-PFS-MTime", "editedTime"), ("X-PFS-ChTime", "modifiedTime")):
                v = req.header_int(h, required=False)
                if v is not None:
                    n[k] = v
            n["sn"] = st.next_sn
            st.next_sn += 1
            return None

    @peer.route("HEAD", r"/File", headers=["X-PFS-StoreId", "X-PFS-FileId"], body=S.NO_BODY)
    def head_file(req):
        st = req.state
        s = C.store_of(req)
        with st.lock:
            if st.nodes[s["id"]].get(req.header("X-PFS-FileId")) is None:
                return S.raw(404, b"", "application/json")
        return S.raw(200, b"", "application/json")

    # lookups ----------------------------------------------------------------------------------
    @peer.route("GET", r"/RepeatFile", headers=["X-PFS-StoreId", "X-PFS-DirId", "X-PFS-Name"], body=S.NO_BODY)
    def repeat_file(req):
        st = req.state
        s = C.store_of(req)
        dir_id = req.header("X-PFS-DirId")
        name = req.header_b64("X-PFS-Name")
        with st.lock:
            C.node_of(req, s, dir_id)
            n = C.child_named(st, s["id"], dir_id, name)
            if n is None:
                S.fail(404, "FileNotExist")
            return C.wire(st, n)

    def _walk_names(st, sid, names):
        cur = st.nodes[sid][S.ROOT_ID]
        for name in names:
            nxt = C.child_named(st, sid, cur["id"], name)
            if nxt is None:
                S.fail(404, "FileNotExist")
            cur = nxt
        return cur

    @peer.route("GET", r"/FileIdByNamePath", headers=["X-PFS-StoreId", "X-PFS-NamePath"], body=S.NO_BODY)
    def file_id_by_name_path(req):
        st = req.state
        s = C.store_of(req)
        path = req.header_b64("X-PFS-NamePath")
        with st.lock:
            return _walk_names(st, s["id"], [x for x in path.split("/") if x])["id"]

    @peer.route("GET", r"/DirIdByPathId", headers=["X-PFS-StoreId", "X-PFS-PathId"], body=S.NO_BODY)
    def dir_id_by_path_id(req):
        st = req.state
        s = C.store_of(req)
        pid = req.header_int("X-PFS-PathId")
        with st.lock:
            for n in st.nodes[s["id"]].values():
                if n["type"] == 0 and n["pathId"] == pid:
                    return n["id"]
        S.fail(404, "FileNotExist")

    @peer.route("POST", r"/shell/exec", headers=[], body=S.RAW_BODY)
    def shell_exec(req):
        """"stores", "ls <store id>", and on the server's paths ("/<space>/<store>/..."): "ls <path>"
        (of "/": the spaces; of a space: its stores), "mkdir [-p] <path>", "rm [-r] <path>" (a path
        may hold blanks: every word after the options). The text goes out as the data and as the
        message."""
        cmd = req.body.decode("utf-8", errors="replace").strip()
        parts = cmd.split()
        st = req.state
        if not parts:
            S.fail(400, "InvalidArgument", "empty command")
        with st.lock:
            if parts[0] == "stores":
                return _said("\n".join("%d %s" % (s["id"], _shown(s["name"])) for s in st.user_stores(req.user)))
            if parts[0] == "ls" and len(parts) == 2 and parts[1].isdigit():
                s = C.store_of(req, value=parts[1])
                return _said("\n".join(_shown(n["name"]) for n in st.children(s["id"], S.ROOT_ID)))
            if parts[0] in ("ls", "mkdir", "rm"):
                opts = [w for w in parts[1:] if w.startswith("-")]
                path = cmd.split(None, 1)[1] if len(parts) > 1 else ""
                for o in opts:
                    path = path.split(o, 1)[1].lstrip() if path.startswith(o) else path
                return _said(_shell_on_path(req, parts[0], set(opts), path))
        S.fail(400, "InvalidArgument", "unknown command " + parts[0])

    # Controls that break a line, drive a terminal or turn the reading order of what follows.
    _CONTROLS = set(range(0x20)) | {0x7F} | set(range(0x80, 0xA0)) | {0x061C, 0x200E, 0x200F} | \
        set(range(0x202A, 0x202F)) | set(range(0x2066, 0x206A))

    def _shown(name):
        """A name as one line of a listing: its controls escaped before the names are joined."""
        out = []
        for ch in name:
            cp = ord(ch)
            if cp not in _CONTROLS:
                out.append(ch)
            elif ch in "\n\r\t":
                out.append({"\n": "\\n", "\r": "\\r", "\t": "\\t"}[ch])
            else:
                out.append("\\u%04x" % cp)
        return "".join(out)

    def _said(text):
        return S.ok(text, message=text)

    def _shell_on_path(req, verb, opts, path):
        st = req.state
        names = [x for x in path.split("/") if x]
        if not names and verb != "ls":
            S.fail(400, "InvalidArgument", "%s: no path" % verb)
        stores = st.user_stores(req.user)
        if verb == "ls" and len(names) <= 1:
            # The root lists the spaces the user has stores in, a space its stores.
            if not names:
                kinds = sorted({s["type"] for s in stores}, key=lambda k: C.KIND_GROUP.get(k, 9))
                return "\n".join(C.SPACE_NAME.get(k, k) + "/" for k in kinds)
            found = C.locate(st, req.user, path)
            if found is None:
                S.fail(404, "NotFound", "ls: %s not found" % path)
            return "\n".join(sorted(_shown(s["name"]) + "/" for s in stores if s["type"] == found[1]))
        if verb == "mkdir":
            return _mkdir(req, opts, path, names)
        found = C.locate(st, req.user, path)
        if found is None or found[0] not in ("store", "file"):
            S.fail(404, "NotFound", "%s: %s not found" % (verb, path))
        store, node = found[2], found[3]
        if verb == "ls":
            if node["type"] != 0:
                return _shown(node["name"])
            kids = sorted(st.children(store["id"], node["id"]), key=lambda n: (n["type"], n["name"]))
            return "\n".join(_shown(n["name"]) + ("/" if n["type"] == 0 else "") for n in kids)
        if node["id"] == S.ROOT_ID:
            S.fail(403, "PermissionDenied", "rm: a store is not removed here")
        if node["type"] == 0 and "-r" not in opts:
            S.fail(400, "IsDirectory", "rm: %s is a folder" % path)
        C.check_not_locked(st, store["id"], [node["id"]], req.user)
        C.detach(st, store, node, req.user)
        return "removed " + path

    def _mkdir(req, opts, path, names):
        st = req.state
        found = C.locate(st, req.user, "/".join(names[:2])) if len(names) >= 2 else None
        if found is None:
            S.fail(404, "NotFound", "mkdir: %s not found" % path)
        if len(names) == 2:
            S.fail(409, "FileNameRepeat", "mkdir: %s exists" % path)
        sid = found[2]["id"]
        cur = found[3]
        for i, name in enumerate(names[2:]):
            nxt = C.child_named(st, sid, cur["id"], name)
            last = i == len(names) - 3
            if nxt is None:
                if not last and "-p" not in opts:
                    S.fail(404, "NotFound", "mkdir: %s not found" % name)
                C.check_name(name)
                nxt = st.add_node(sid, cur["id"], name, 0, req.user["id"])
            elif last and "-p" not in opts:
                S.fail(409, "FileNameRepeat", "mkdir: %s exists" % path)
            elif nxt["type"] != 0:
                S.fail(400, "NotDirectory", "mkdir: %s is a file" % name)
            cur = nxt
        return "created " + path

    @peer.route("GET", r"/path/location", headers=["X-PFS-Path"], body=S.NO_BODY)
    def path_location(req):
        """"/" is the root, "/<space>" a store group, "/<space>/<store>" a store, and anything below
        it "file" (a folder or a file); "NotFound" otherwise."""
        st = req.state
        path = req.header_pct("X-PFS-Path")
        with st.lock:
            found = C.locate(st, req.user, path)
            if found is None:
                S.fail(404, "NotFound", "path %s not found" % path)
            kind, group, store, node = found
            return {"type": kind, "storeGroupId": C.KIND_GROUP.get(group, 0),
                    "storeId": store["id"] if store else "", "fileId": node["id"] if node else ""}

    @peer.route("PUT", r"/RecordLog", headers=["X-PFS-storeId", "X-PFS-fileId", "X-PFS-logType"], body=S.NO_BODY)
    def record_log(req):
        st = req.state
        log_type = req.header("X-PFS-logType")
        s = C.store_of(req, header="X-PFS-storeId")
        fid = req.header("X-PFS-fileId")
        with st.lock:
            C.node_of(req, s, fid)
            st.extra["usage_log"].append({"type": log_type, "storeId": s["id"], "fileId": fid,
                                          "userId": req.user["id"], "time": S.now()})
            return None

    @peer.route("GET", r"/FileAbsolutePath", headers=["X-PFS-StoreId", "X-PFS-FileId"], body=S.NO_BODY)
    def file_absolute_path(req):
        st = req.state
        s = C.store_of(req)
        with st.lock:
            return C.server_path(st, s, C.node_of(req, s, req.header("X-PFS-FileId")))

    @peer.route("GET", r"/CheckPermissions",
                headers=["X-PFS-StoreId", "X-PFS-FileId", "X-PFS-Permission"],
                body=S.NO_BODY)
    def check_permissions(req):
        st = req.state
        perm = req.header("X-PFS-Permission")
        if perm not in C.PERMISSIONS:
            S.fail(400, "InvalidArgument", "unknown permission " + perm)
        s = C.store_of(req)
        with st.lock:
            C.node_of(req, s, req.header("X-PFS-FileId"))
            if (req.user["account"], s["id"], perm) in st.extra["denied"]:
                S.fail(403, "PermissionDenied", "no " + perm + " right")
            return None

    @peer.route("GET", r"/User", headers=["X-PFS-UserId"], body=S.NO_BODY)
    def user(req):
        uid = req.header_int("X-PFS-UserId")
        u = req.state.user_by_id(uid)
        if u is None:
            S.fail(404, "UserNotExist")
        return {"id": u["id"], "name": u["name"], "account": u["account"]}

    @peer.route("GET", r"/Message/Info", headers=["X-PFS-MessageId"], body=S.NO_BODY)
    def message_info(req):
        st = req.state
        mid = req.header_int("X-PFS-MessageId")
        with st.lock:
            m = st.extra["messages"].get(mid)
            if m is None:
                S.fail(404, "MessageNotExist")
            s = C.store_of(req, value=m["storeId"])
            return {"id": mid, "data": C.wire(st, C.node_of(req, s, m["fileId"]))}
