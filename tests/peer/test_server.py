"""What the test server accepts: each route refuses the X-PFS-* headers, body members and body
types it does not declare, and a route that declares nothing accepts everything as before."""

import importlib.util
import json
import os
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))


def load_server():
    if "server" in sys.modules:
        return sys.modules["server"]
    found = importlib.util.spec_from_file_location("server", os.path.join(HERE, "server.py"))
    mod = importlib.util.module_from_spec(found)
    sys.modules["server"] = mod
    found.loader.exec_module(mod)
    return mod


S = load_server()


class AcceptsTest(unittest.TestCase):
    def setUp(self):
        self.peer = S.Peer("http://127.0.0.1:1")
        S.register_core(self.peer)
        self.peer.load_extensions(HERE)
        self.token = self.peer.state.issue_token("alice")
        self.sid = str(min(self.peer.state.stores))

        @self.peer.route("POST", r"/Undeclared")
        def undeclared(req):
            return {"headers": len(req.headers.pairs), "body": len(req.body)}

    def call(self, method, path, headers=(), body=b"", token=True):
        pairs = [list(h) for h in headers]
        if token:
            pairs.append(["Authorization", "Bearer " + self.token])
        req = S.Request(self.peer, method, path, {}, S.Headers(pairs), body)
        try:
            res = self.peer.dispatch(req)
            return res.status, json.loads(res.body.decode())["code"], ""
        except S.ApiError as e:
            return e.status, e.code, e.message

    def test_headers_bodies_and_content_types(self):
        node = self.peer.state.add_node(int(self.sid), S.ROOT_ID, "f.txt", 1, 1001)
        store, file_id = ["X-PFS-StoreId", self.sid], ["X-PFS-FileId", node["id"]]
        js = ["Content-Type", "application/json"]
        cases = [
            ("known headers", "GET", "/api/FileInfo", [store, file_id], b"", (200, "OK")),
            ("header names in another case", "GET", "/api/FileInfo",
             [["x-pfs-storeid", self.sid], ["X-PFS-FILEID", node["id"]]], b"", (200, "OK")),
            ("other headers are not the server's business", "GET", "/api/FileInfo",
             [store, file_id, ["X-Trace", "1"], ["Accept", "*/*"]], b"", (200, "OK")),
            ("a misspelt header", "GET", "/api/FileInfo", [store, file_id, ["X-PFS-FiledId", "x"]], b"",
             (400, "InvalidArgument", "unknown header X-PFS-FiledId")),
            ("a header of another call", "PUT", "/api/FileTime", [store, file_id, ["X-PFS-Name", "n"]], b"",
             (400, "InvalidArgument", "unknown header X-PFS-Name")),
            ("the three other time headers", "PUT", "/api/FileTime",
             [store, file_id, ["X-PFS-CTime", "1"], ["X-PFS-ATime", "2"], ["X-PFS-ChTime", "3"]], b"",
             (200, "OK")),
            ("a body where none is taken", "GET", "/api/FileInfo", [store, file_id, js], b"{}",
             (400, "InvalidArgument", "this call takes no body")),
            ("an unknown body member", "POST", "/api/Store", [js],
             json.dumps({"name": "n", "type": "private", "acl": [], "colour": "red"}).encode(),
             (400, "InvalidArgument", "unknown member colour")),
            ("a JSON body without application/json", "POST", "/api/Store", [["Content-Type", "text/plain"]],
             json.dumps({"name": "n", "type": "private", "acl": []}).encode(), (415, "UnsupportedMediaType")),
            ("a JSON body without any content type", "DELETE", "/api/DeleteFiles", [store], b"[]",
             (415, "UnsupportedMediaType")),
            ("an object where an array is taken", "DELETE", "/api/DeleteFiles", [store, js], b"{}",
             (400, "InvalidArgument", "body must be a JSON array")),
            ("null where it is allowed", "PUT", "/api/Store", [store, js], b"null", (200, "OK")),
            ("raw bytes to the object service", "PUT", "/oss/" + "0" * 32,
             [["Content-MD5", "x"], ["Content-Type", "application/octet-stream"]], b"\x00\x01",
             (400, "InvalidDigest")),
            ("a header on the object service", "GET", "/oss/ABC", [["X-PFS-StoreId", "1"]], b"",
             (400, "InvalidArgument", "unknown header X-PFS-StoreId")),
            ("login with its three headers", "GET", "/user/clientLogin",
             [["X-PFS-Account", "alice"], ["X-PFS-Password", "secret"], ["X-PFS-ClientId", "c"]], b"", (200, "OK")),
            ("an undeclared route takes anything", "POST", "/api/Undeclared",
             [["X-PFS-Whatever", "1"], ["Content-Type", "text/plain"]], b'{"any": 1}', (200, "OK")),
        ]
        for name, method, path, headers, body, expected in cases:
            with self.subTest(name):
                status, code, message = self.call(method, path, headers, body)
                self.assertEqual((status, code), expected[:2], message)
                if len(expected) > 2:
                    self.assertEqual(message, expected[2])

    def test_the_token_is_checked_first(self):
        status, code, _ = self.call("GET", "/api/FileInfo", [["X-PFS-Nonsense", "1"]], token=False)
        self.assertEqual((status, code), (401, "InvalidAuthorization"))

    def test_every_route_of_the_shipped_modules_declares_what_it_accepts(self):
        shipped = {"server", "routes_00common", "routes_blocks_ext", "routes_files", "routes_locks", "routes_mirror",
                   "routes_recycle", "routes_stores", "routes_tasks"}
        for (method, _, rx, _, fn, accepts) in self.peer.routes:
            if fn.__module__ in shipped:
                with self.subTest(method + " " + rx.pattern):
                    self.assertIsNotNone(accepts[0])
                    self.assertIsNotNone(accepts[1])


if __name__ == "__main__":
    unittest.main()
