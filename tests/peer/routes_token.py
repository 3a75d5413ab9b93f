"""Tokens and object-store credentials.

  PUT /Token            X-PFS-ClientId: a new bearer token for the caller, as the reply's data;
                        the client ids are kept in the user's "client_ids"
  GET /credential/oss   lives in routes_s3.py (new bucket credentials for each call).
"""

import routes_00common as C

S = C.S


def register(peer):
    @peer.route("PUT", r"/Token", headers=["X-PFS-ClientId"], body=S.NO_BODY)
    def put_token(req):
        cid = req.header("X-PFS-ClientId")
        if not cid:
            S.fail(400, "InvalidArgument", "X-PFS-ClientId is empty")
        st = req.state
        with st.lock:
            req.user.setdefault("client_ids", []).append(cid)
            return st.issue_token(req.user["account"])
