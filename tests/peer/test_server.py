"""What the test server accepts: each route refuses the X-PFS-* headers, body members and body
types it does not declare, and a route that declares nothing accepts everything as before."""

import hashlib
import importlib.util
import json
import os
import socket
import subprocess
import sys
import tempfile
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
        self.check(cases)

    def test_transfer_calls(self):
        js = ["Content-Type", "application/json"]
        task = ["X-PFS-TaskId", "1"]
        block = self.peer.state.put_block(b"abc")
        record = {"id": "f" * 32, "parentId": S.ROOT_ID, "storeId": int(self.sid), "name": "b.txt", "type": 1,
                  "size": 3, "createdBy": 0, "accessedBy": 0, "editedBy": 0, "modifiedBy": 0, "createdTime": 1,
                  "accessedTime": 1, "editedTime": 1, "modifiedTime": 1,
                  "cluster": hashlib.md5(block.encode()).hexdigest().upper(), "isMergeCluster": True, "offset": 0,
                  "blocks": [{"index": 0, "block": block, "size": 3}]}
        result = {"fileId": "f", "size": 3, "cluster": "c", "finishedState": "uploaded", "errorMessage": "",
                  "blocks": [{"index": 0, "block": block, "size": 3}]}

        def body(*records):
            return json.dumps(list(records)).encode()

        store = ["X-PFS-StoreId", self.sid]
        cases = [
            ("a commit of a whole record with its blocks", "POST", "/api/BatchFileMeta", [store, js], body(record),
             (200, "OK")),
            ("a commit with a member of the node list", "POST", "/api/BatchFileMeta", [store, js],
             body(dict(record, path="/b.txt")), (400, "InvalidArgument", "unknown member path")),
            ("a commit with a misspelt block member", "POST", "/api/BatchFileMeta", [store, js],
             body(dict(record, blocks=[{"index": 0, "blockName": block, "size": 3}])),
             (400, "InvalidArgument", "unknown member blockName")),
            ("a commit with a task header", "POST", "/api/BatchFileMeta", [store, task, js], body(record),
             (400, "InvalidArgument", "unknown header X-PFS-TaskId")),
            ("a misspelt header of a new upload task", "POST", "/api/UploadTask",
             [store, ["X-PFS-ParentId", S.ROOT_ID], ["X-PFS-LocalPaths", "a"], ["X-PFS-Type", "1"],
              ["X-PFS-Size", "0"], ["X-PFS-Conflict", "none"]], b"",
             (400, "InvalidArgument", "unknown header X-PFS-LocalPaths")),
            ("the statistics' headers", "PUT", "/api/UploadTaskStatistics",
             [task, ["X-PFS-subFileTotal", "1"], ["X-PFS-subDirTotal", "0"], ["X-PFS-size", "3"]], b"",
             (404, "TaskNotExist")),
            ("a misspelt statistics header", "PUT", "/api/UploadTaskStatistics",
             [task, ["X-PFS-subFilesTotal", "1"]], b"", (400, "InvalidArgument", "unknown header X-PFS-subFilesTotal")),
            ("a record with a misspelt path", "POST", "/api/UploadFileMetas", [task, js],
             body({"fileId": "f", "parentId": "p", "type": 1, "relativePath": "a", "size": 1}),
             (400, "InvalidArgument", "unknown member relativePath")),
            ("a record that is not an object", "POST", "/api/UploadFileMetas", [task, js], b"[1]",
             (400, "InvalidArgument", "body[0] must be a JSON object")),
            ("records without application/json", "POST", "/api/UploadFileMetas", [task], body(),
             (415, "UnsupportedMediaType")),
            ("a whole upload result", "PUT", "/api/UpdateUploadFileMetasState", [task, js], body(result),
             (404, "TaskNotExist")),
            ("an upload result with a misspelt block member", "PUT", "/api/UpdateUploadFileMetasState", [task, js],
             body(dict(result, blocks=[{"idx": 0, "block": block, "size": 3}])),
             (400, "InvalidArgument", "unknown member idx")),
            ("a download report with an unknown member", "PUT", "/api/UpdateDownloadFileMetasState", [task, js],
             body({"fileId": "f", "finishedState": "downloaded", "errorMessage": "ok", "size": 1}),
             (400, "InvalidArgument", "unknown member size")),
            ("a misspelt stage header", "PUT", "/api/UpdateDownloadTaskStageState",
             [task, ["X-PFS-runState", "error"], ["X-PFS-runState-message", "m"]], b"",
             (400, "InvalidArgument", "unknown header X-PFS-runState-message")),
            ("a download task's version on its list load", "PUT", "/api/LoadFileMetas",
             [task, store, ["X-PFS-FileId", "f"], ["X-PFS-Version", "1"]], b"",
             (400, "InvalidArgument", "unknown header X-PFS-Version")),
            ("a commit flag on the wrong call", "GET", "/api/UploadTaskState",
             [task, ["X-PFS-CheckCompleteness", "true"]], b"", (400, "InvalidArgument",
                                                                "unknown header X-PFS-CheckCompleteness")),
            ("a misspelt client id", "PUT", "/api/Token", [["X-PFS-Client-Id", "c"]], b"",
             (400, "InvalidArgument", "unknown header X-PFS-Client-Id")),
            ("an X-PFS header to the bucket", "PUT", "/s3/velto-blocks/k", [["X-PFS-StoreId", "1"]], b"x",
             (400, "InvalidArgument", "unknown header X-PFS-StoreId")),
        ]
        self.check(cases)

    def check(self, cases):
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
        for (method, _, rx, _, fn, accepts) in self.peer.routes:
            if fn.__module__ != __name__:
                with self.subTest(method + " " + rx.pattern):
                    self.assertIsNotNone(accepts[0])
                    self.assertIsNotNone(accepts[1])


class PortFileTest(unittest.TestCase):
    """A server started with a port file comes back on the port it had, and on another one only
    when a program holds that one."""

    def start(self, port_file):
        proc = subprocess.Popen([sys.executable, "-B", os.path.join(HERE, "server.py"), "--port-file", port_file,
                                 "--exit-on-stdin-eof"], stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        self.addCleanup(proc.wait)
        self.addCleanup(proc.stdin.close)
        port = int(proc.stdout.readline())
        proc.stdout.close()
        return proc, port

    def stop(self, proc):
        proc.stdin.close()
        proc.wait()

    def test_the_port_is_kept_and_another_taken_only_when_it_is_held(self):
        with tempfile.TemporaryDirectory() as folder:
            port_file = os.path.join(folder, "state", "port")
            first, port = self.start(port_file)
            self.stop(first)
            again, same = self.start(port_file)
            self.assertEqual(same, port)
            self.stop(again)
            with socket.socket() as held:
                held.bind(("127.0.0.1", port))
                held.listen(1)
                other, moved = self.start(port_file)
                self.assertNotEqual(moved, port)
                with open(port_file) as f:
                    self.assertEqual(int(f.read()), moved)
                self.stop(other)


if __name__ == "__main__":
    unittest.main()
