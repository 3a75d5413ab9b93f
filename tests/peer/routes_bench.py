"""Control endpoints of the drive benchmark: large files and large folders made on the server's
side without sending their bytes over the control channel."""

import hashlib
import random

import routes_00common as C

S = C.S


def register(peer):
    @peer.control("POST", "generated_file")
    def generated_file(req):
        """{"storeId", "parentId", "name", "size", "blockSize", "seed", "account"}: a file of random
        bytes made from the seed, cut into blocks of the block size; -> {"node", "md5"}."""
        d = req.json()
        st = req.state
        size = int(d["size"])
        block_size = int(d.get("blockSize", 10 * 1024 * 1024))
        rng = random.Random(int(d.get("seed", 1)))
        blocks = []
        whole = hashlib.md5()
        left = size
        while left > 0:
            n = min(block_size, left)
            b = rng.randbytes(n)
            whole.update(b)
            blocks.append(b)
            left -= n
        with st.lock:
            n = C.file_of_blocks(st, d, blocks, size)
            return {"node": C.wire(st, n), "md5": whole.hexdigest().upper()}

    def add_many(st, d, contents=None):
        """The files <prefix><i> of a control's request d, as add_node makes them but without its
        name-clash walk over the folder for every new node; contents(i) gives a file's bytes."""
        u = st.users[d.get("account", "alice")]
        s = st.store(d["storeId"])
        parent_id = d.get("parentId", S.ROOT_ID)
        parent = st.node(s["id"], parent_id)
        for i in range(int(d["count"])):
            n = st._node(s["id"], parent_id, "%s%05d" % (d["prefix"], i), 1, u["id"])
            n["path"] = parent["path"].rstrip("/") + "/" + n["name"]
            if contents is not None:
                data = contents(i)
                n["cluster"], _ = st.put_cluster([data])
                n["size"] = len(data)
                s["used"] += len(data)
            s["fileNum"] += 1
            st.nodes[s["id"]][n["id"]] = n
            st.touch(n)
        parent["isEmpty"] = False

    @peer.control("POST", "many_nodes")
    def many_nodes(req):
        """{"storeId", "parentId", "prefix", "count", "account"}: empty files <prefix><i>."""
        with req.state.lock:
            add_many(req.state, req.json())
        return None

    @peer.control("POST", "many_files")
    def many_files(req):
        """{"storeId", "parentId", "prefix", "count", "size", "seed", "account"}: files <prefix><i> of
        `size` random bytes each (made from the seed), every one its own block; -> {"bytes": total}."""
        d = req.json()
        rng = random.Random(int(d.get("seed", 1)))
        size = int(d.get("size", 4096))
        with req.state.lock:
            add_many(req.state, d, lambda i: rng.randbytes(size))
        return {"bytes": size * int(d["count"])}
