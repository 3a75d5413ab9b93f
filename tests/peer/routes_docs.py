"""Controls for the tests of the service's document routes: locks as another client or user would
leave them.

  POST /__peer/setlock   {"storeId", "fileId", "account", "type"}: the file is locked by the
                         account with that lock type ("exclusive", "shared", ...)
  POST /__peer/unsetlock {"storeId", "fileId"}: no lock on the file
"""

import routes_00common as C

S = C.S


def register(peer):
    @peer.control("POST", "setlock")
    def set_lock(req):
        d = req.json()
        st = req.state
        with st.lock:
            s = st.store(d["storeId"])
            n = st.node(s["id"], d["fileId"])
            u = st.users[d.get("account", "alice")]
            st.locks[(s["id"], n["id"])] = {"storeId": s["id"], "fileId": n["id"], "type": d.get("type", "exclusive"),
                                            "lockedBy": u["id"], "lockedUsername": u["name"], "lockedTime": S.now()}
            n["state"] = n.get("state", 0) | 1  # locked, in every record of it the server sends
            return dict(st.locks[(s["id"], n["id"])])

    @peer.control("POST", "unsetlock")
    def unset_lock(req):
        d = req.json()
        st = req.state
        with st.lock:
            s = st.store(d["storeId"])
            st.locks.pop((s["id"], d["fileId"]), None)
            n = st.nodes[s["id"]].get(d["fileId"])
            if n is not None:
                n["state"] = n.get("state", 0) & ~1
