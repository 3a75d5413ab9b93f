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

    @peer.control("POST", "many_nodes")
    def many_nodes(req):
        """{"storeId", "parentId", "prefix", "count", "account"}: empty files <prefix><i>."""
        d = req.json()
        st = req.state
        with st.lock:
            u = st.users[d.get("account", "alice")]
            s = st.store(d["storeId"])
            parent_id = d.get("parentId", S.ROOT_ID)
            parent = st.node(s["id"], parent_id)
            # As add_node, without its name-clash walk over the folder for every new node.
            for i in range(int(d["count"])):
                n = st._node(s["id"], parent_id, "%s%05d" % (d["prefix"], i), 1, u["id"])
                n["path"] = parent["path"].rstrip("/") + "/" + n["name"]
                s["fileNum"] += 1
                st.nodes[s["id"]][n["id"]] = n
                st.touch(n)
            parent["isEmpty"] = False
        return None

    @peer.control("POST", "many_files")
    def many_files(req):
        """{"storeId", "parentId", "prefix", "count", "size", "seed", "account"}: files <prefix><i> of
        `size` random bytes each (made from the seed), every one its own block; -> {"bytes": total}."""
        d = req.json()
        st = req.state
        rng = random.Random(int(d.get("seed", 1)))
        size = int(d.get("size", 4096))
        with st.lock:
            u = st.users[d.get("account", "alice")]
            s = st.store(d["storeId"])
            parent_id = d.get("parentId", S.ROOT_ID)
            parent = st.node(s["id"], parent_id)
            # As add_node, without its name-clash walk over the folder for every new node.
            for i in range(int(d["count"])):
                cid, _ = st.put_cluster([rng.randbytes(size)])
                n = st._node(s["id"], parent_id, "%s%05d" % (d["prefix"], i), 1, u["id"])
                n["path"] = parent["path"].rstrip("/") + "/" + n["name"]
                n["size"] = size
                n["cluster"] = cid
                s["fileNum"] += 1
                s["used"] += size
                st.nodes[s["id"]][n["id"]] = n
                st.touch(n)
            parent["isEmpty"] = False
        return {"bytes": size * int(d["count"])}
