"""Tokens and object-store credentials.

  PUT /Token            X-PFS-ClientId: a new bearer token for the caller, as the reply's data;
                        the client ids are kept in the user's "client_ids"
  GET /credential/oss   the current credentials of the user's bucket (accessKey, secretKey,
                        sessionToken, expiration); 404 "OssNotExist" for a user whose server
                        serves blocks itself. Change them with POST /__peer/users {"oss": {...}}.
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

    @peer.route("GET", r"/credential/oss", headers=[], body=S.NO_BODY)
    def credential_oss(req):
        with req.state.lock:
            u = req.user
            if u["standalone"]:
                S.fail(404, "OssNotExist", "the server serves blocks itself")
            o = u["oss"]
            data = {"accessKey": o["accessKey"], "secretKey": o["secretKey"]}
            if o.get("sessionToken"):
                data["sessionToken"] = o["sessionToken"]
            if o.get("expiration"):
                data["expiration"] = o["expiration"]
            return data
