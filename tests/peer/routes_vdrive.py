"""Control endpoints of the drive tests: files with contents made on the server's side."""

import base64

import routes_00common as C

S = C.S


def register(peer):
    @peer.control("POST", "file")
    def make_file(req):
        """{"storeId", "parentId", "name", "account", "blocks_b64": [...], "offset": opt, "size": opt,
        "merged": opt, "editedTime": opt}: a file whose contents are the blocks (a small file packed
        into a shared block gives the offset of its first byte and its size, and "merged": true as the
        upload's commit marks it)."""
        d = req.json()
        st = req.state
        blocks = [base64.b64decode(b) for b in d.get("blocks_b64", [])]
        offset = int(d.get("offset", 0))
        size = int(d.get("size", sum(len(b) for b in blocks) - offset))
        with st.lock:
            n = C.file_of_blocks(st, d, blocks, size)
            n["offset"] = offset
            n["isMergeCluster"] = bool(d.get("merged", False))
            if "editedTime" in d:
                n["editedTime"] = int(d["editedTime"])
            return C.wire(st, n)

    @peer.control("GET", "block")
    def get_block(req):
        """?name=<block>: the block's bytes as base64, or null."""
        name = (req.query.get("name") or [""])[0]
        with req.state.lock:
            b = req.state.blocks.get(name)
        return None if b is None else base64.b64encode(b).decode("ascii")
