"""What the upload tests read back from the server, and blocks the server holds already.

Controls:
  POST /__peer/filecontent {"storeId", "id"}  the bytes a client reading the node would get:
        the node's cluster blocks joined in index order, cut at the node's size from its offset
        (the offset counts only in a merged cluster, where files share one block).
        Answers {"name", "parentId", "size", "md5" (upper-case hex), "isMergeCluster", "cluster",
        "offset", "blocks"} or code "FileNotExist" / "BlockNotExist".
  POST /__peer/children {"storeId", "parentId"}  the names and ids of a folder's nodes, by name.
  POST /__peer/putblock {"b64"}                the bytes (base64) become a block; answers its name.
  GET  /__peer/requestsizes[?path=<regex>&method=<M>]  the recorded requests without their bodies:
        [{"seq", "method", "path", "size"}], oldest first (block bodies make the full list slow).
  POST /__peer/recordbodies {"on"} or {"max": <bytes>}  whether request bodies are kept with the
        recorded requests, or only those up to a size (blocks of megabytes make recording slow);
        sizes are kept either way. Not reset.
  POST /__peer/nodecount {"storeId"}  the number of nodes of the store, root included.
"""

import base64
import hashlib
import re
import threading

import routes_00common as C

S = C.S


def register(peer):
    keep = {"max": None}            # None: every body
    record = peer.record

    one_at_a_time = threading.Lock()

    def record_maybe_without_body(method, path, query, pairs, body, *rest):
        kept = keep["max"] is None or len(body) <= keep["max"]
        with one_at_a_time:
            record(method, path, query, pairs, body if kept else b"", *rest)
            if not kept:
                with peer.rec_lock:
                    peer.requests[-1]["size"] = len(body)

    peer.record = record_maybe_without_body

    @peer.control("POST", "recordbodies")
    def record_bodies(req):
        d = req.json()
        keep["max"] = int(d["max"]) if "max" in d else (None if d.get("on", True) else 0)

    @peer.control("POST", "nodecount")
    def node_count(req):
        with req.state.lock:
            return len(req.state.nodes.get(int(req.json()["storeId"]), {}))

    @peer.control("POST", "filecontent")
    def file_content(req):
        d = req.json()
        st = req.state
        with st.lock:
            n = st.nodes.get(int(d["storeId"]), {}).get(d["id"])
            if n is None:
                S.fail(404, "FileNotExist")
            data = b""
            blocks = st.clusters.get(n["cluster"], []) if n["size"] else []
            for b in sorted(blocks, key=lambda b: b["index"]):
                if b["block"] not in st.blocks:
                    S.fail(404, "BlockNotExist", b["block"])
                data += st.blocks[b["block"]]
            offset = int(n.get("offset", 0)) if n.get("isMergeCluster") else 0
            content = data[offset:offset + int(n["size"])]
            return {"name": n["name"], "parentId": n["parentId"], "size": n["size"], "type": n["type"],
                    "md5": hashlib.md5(content).hexdigest().upper(), "length": len(content),
                    "isMergeCluster": bool(n.get("isMergeCluster")), "cluster": n["cluster"], "offset": offset,
                    "blocks": blocks, "version": n.get("version", 1)}

    @peer.control("POST", "children")
    def children(req):
        d = req.json()
        st = req.state
        with st.lock:
            nodes = st.children(int(d["storeId"]), d.get("parentId", S.ROOT_ID))
            return sorted(({"name": n["name"], "id": n["id"], "type": n["type"], "size": n["size"]} for n in nodes),
                          key=lambda x: x["name"])

    @peer.control("GET", "requestsizes")
    def request_sizes(req):
        pr = (req.query.get("path") or [None])[0]
        me = (req.query.get("method") or [None])[0]
        with peer.rec_lock:
            recs = [r for r in peer.requests
                    if (not pr or re.fullmatch(pr, r["path"])) and (not me or r["method"] == me.upper())]
            return [{"seq": r["seq"], "method": r["method"], "path": r["path"],
                     "size": r.get("size", len(base64.b64decode(r["body_b64"])))} for r in recs]

    @peer.control("POST", "putblock")
    def put_block(req):
        return req.state.put_block(base64.b64decode(req.json()["b64"]))
