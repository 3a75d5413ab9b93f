"""Client installers the server offers after it refused a login for the client's version.

  GET/HEAD /client/<name>            the installer's bytes (no token needed); 404 when none
Control:
  POST /__peer/installer {"name", "b64"}   serve these bytes under /client/<name>
"""

import base64

import routes_00common as C

S = C.S


def init(st):
    st.extra["installers"] = {}


def register(peer):
    peer.on_reset(init)

    def serve(req):
        with req.state.lock:
            data = req.state.extra["installers"].get(req.match.group("name"))
        if data is None:
            S.fail(404, "NotFound", "no installer " + req.match.group("name"))
        return S.raw(200, data, "application/octet-stream")

    for method in ("GET", "HEAD"):
        peer.route(method, r"/client/(?P<name>[^/]+)", auth=False, headers=[], body=S.NO_BODY)(serve)

    @peer.control("POST", "installer")
    def installer(req):
        d = req.json()
        with req.state.lock:
            req.state.extra["installers"][d["name"]] = base64.b64decode(d["b64"])
