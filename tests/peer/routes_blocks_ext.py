"""Block lists on the API service: GET and HEAD /BlockCluster."""

import base64

import routes_00common as C

S = C.S


def register(peer):
    @peer.route("GET", r"/BlockCluster", headers=["X-PFS-BlockCluster"], body=S.NO_BODY)
    def block_cluster(req):
        cid = req.header("X-PFS-BlockCluster")
        with req.state.lock:
            lst = req.state.clusters.get(cid)
            if lst is None:
                S.fail(404, "BlockClusterNotExist")
            return [dict(x) for x in lst]

    @peer.route("HEAD", r"/BlockCluster", headers=["X-PFS-BlockCluster"], body=S.NO_BODY)
    def head_block_cluster(req):
        cid = req.header("X-PFS-BlockCluster")
        with req.state.lock:
            known = cid in req.state.clusters
        return S.raw(200 if known else 404, b"", "application/json")

    @peer.control("POST", "cluster")
    def cluster(req):
        """{"blocks_b64": [...]}: the blocks go to the object service; -> {"cluster", "blocks"}."""
        d = req.json()
        cid, lst = req.state.put_cluster([base64.b64decode(b) for b in d["blocks_b64"]])
        return {"cluster": cid, "blocks": lst}
