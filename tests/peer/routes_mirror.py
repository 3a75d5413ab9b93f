"""The metadata mirror of a store: PUT /StoreMirror (re)builds it, GET /StoreMirror describes it.

The mirror cuts the store's nodes into pages of 5000 sequence numbers (page p holds sn
(p-1)*5000+1 .. p*5000). Each page's content is a JSON object {"pageSn", "pageHash",
"totalFileSize", "totalFileCount", "lastFileMTime", "createTime", "files": [node records]},
zlib-compressed and stored as an object-service block named by the MD5 of the compressed bytes.
A page whose content did not change keeps its createTime."""

import base64
import hashlib
import json
import zlib

import routes_00common as C

S = C.S

PAGE = 5000


def page_of(sn):
    return 0 if sn == 0 else (sn + PAGE - 1) // PAGE


def put_page(st, content):
    data = zlib.compress(json.dumps(content, separators=(",", ":"), ensure_ascii=False).encode("utf-8"))
    return st.put_block(data)


def build(st, s):
    sid = s["id"]
    old = st.extra["mirrors"].get(sid) or {}
    old_pages = {p["sn"]: p for p in old.get("pages", [])}
    nodes = [n for n in st.nodes[sid].values() if n["id"] != S.ROOT_ID]
    by_page = {}
    for n in nodes:
        by_page.setdefault(page_of(n["sn"]), []).append(n)
    pages = []
    t = S.now()
    for p in sorted(by_page):
        lst = sorted(by_page[p], key=lambda n: n["sn"])
        files = [C.wire(st, n) for n in lst]
        h = hashlib.md5(json.dumps(files, sort_keys=True).encode("utf-8")).hexdigest().upper()
        prev = old_pages.get(p)
        ctime = prev["createTime"] if prev is not None and prev["hash"] == h else t
        content = {"pageSn": p, "pageHash": h, "totalFileSize": sum(n["size"] for n in lst if n["type"] == 1),
                   "totalFileCount": len(lst), "lastFileMTime": max(C.node_time(n) for n in lst),
                   "createTime": ctime, "files": files}
        pages.append({"sn": p, "hash": h, "block": put_page(st, content), "totalFileSize": content["totalFileSize"],
                      "totalFileCount": len(lst), "lastFileMTime": content["lastFileMTime"], "createTime": ctime})
    mirror = {"mirrorCTime": old.get("mirrorCTime", t), "mirrorMTime": s["modifiedTime"], "fileCount": len(nodes),
              "pageCount": len(pages),
              "mirrorHash": hashlib.md5("".join(p["hash"] for p in pages).encode()).hexdigest().upper(),
              "pages": pages}
    st.extra["mirrors"][sid] = mirror
    return mirror


def register(peer):
    @peer.route("PUT", r"/StoreMirror", headers=["X-PFS-StoreId"], body=S.NO_BODY)
    def put_store_mirror(req):
        st = req.state
        with st.lock:
            build(st, C.store_of(req))
            return None

    @peer.route("GET", r"/StoreMirror", headers=["X-PFS-StoreId"], body=S.NO_BODY)
    def get_store_mirror(req):
        st = req.state
        with st.lock:
            s = C.store_of(req)
            m = st.extra["mirrors"].get(s["id"])
            if m is None:
                S.fail(404, "StoreMirrorNotExist")
            return m

    @peer.control("POST", "mirror_build")
    def mirror_build(req):
        """{"storeId"}: builds the mirror as PUT /StoreMirror does; -> the mirror."""
        st = req.state
        with st.lock:
            return build(st, st.store(req.json()["storeId"]))

    @peer.control("POST", "mirror_set")
    def mirror_set(req):
        """{"storeId", "mirror"}: a mirror exactly as given (for malformed cases)."""
        d = req.json()
        with req.state.lock:
            req.state.extra["mirrors"][int(d["storeId"])] = d["mirror"]

    @peer.control("POST", "mirror_page")
    def mirror_page(req):
        """{"content": <page object>} or {"raw_b64": <bytes to compress>}: -> {"block"}."""
        d = req.json()
        st = req.state
        if "raw_b64" in d:
            return {"block": st.put_block(zlib.compress(base64.b64decode(d["raw_b64"])))}
        return {"block": put_page(st, d["content"])}
