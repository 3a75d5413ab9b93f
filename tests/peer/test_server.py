"""What the test server accepts: each route refuses the X-PFS-* headers, body members and body
types it does not declare, and a route that declares nothing accepts everything as before."""

import hashlib
import importlib.util
import json
import os
import pickle
import signal
import socket
import subprocess
import sys
import tempfile
import unittest
import urllib.error
import urllib.request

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



class DemoStateTest(unittest.TestCase):
    """The demo server's state folder: blocks kept as files, the rest saved within seconds while
    requests keep coming, and a folder of the earlier form loaded as it stands."""

    def start(self, folder, demo=True):
        args = [sys.executable, "-B", os.path.join(HERE, "server.py"), "--port", "0"]
        args += (["--demo"] if demo else []) + (["--state-dir", folder] if folder else [])
        proc = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        self.addCleanup(self.kill, proc)
        port = int(proc.stdout.readline())
        proc.stdout.close()
        return proc, "http://127.0.0.1:%d" % port

    @staticmethod
    def kill(proc, sig=9):
        if proc.poll() is None:
            proc.send_signal(sig)
        proc.wait()

    @staticmethod
    def call(url, method="GET", headers=None, body=None):
        req = urllib.request.Request(url, data=body, method=method, headers=headers or {})
        try:
            with urllib.request.urlopen(req, timeout=60) as r:
                return r.status, r.read(), dict(r.headers)
        except urllib.error.HTTPError as e:
            return e.code, e.read(), dict(e.headers)

    def login(self, base, account="demo", password="demo"):
        status, body, _ = self.call(base + "/user/clientLogin",
                                    headers={"X-PFS-Account": account, "X-PFS-Password": password,
                                             "X-PFS-ClientId": "t"})
        self.assertEqual(status, 200, body)
        return json.loads(body)["data"]["token"]

    def put_block(self, base, token, data):
        name = hashlib.md5(data).hexdigest().upper()
        status, body, _ = self.call(base + "/oss/" + name, "PUT",
                                    {"Authorization": "Bearer " + token, "Content-MD5": name}, data)
        self.assertEqual(status, 200, body)
        return name

    def test_blocks_are_files_served_like_blocks_in_memory(self):
        data = bytes(range(256)) * 4096
        replies = {}
        with tempfile.TemporaryDirectory() as folder:
            for kind, state in (("memory", None), ("files", folder)):
                proc, base = self.start(state)
                token = self.login(base)
                name = self.put_block(base, token, data)
                if state:
                    with open(os.path.join(folder, "blocks", name), "rb") as f:
                        self.assertEqual(f.read(), data)
                auth = {"Authorization": "Bearer " + token}
                got = []
                for rng in (None, "0-0", "0-10", "1000-2000", "1048570-1048576", "1048575-9999999", "5-5",
                            "1048576-1048576", "2000-1000", "x-1"):
                    headers = dict(auth, **({"Range": rng} if rng else {}))
                    status, body, hdrs = self.call(base + "/oss/" + name, headers=headers)
                    got.append((rng, status, hashlib.md5(body).hexdigest(), hdrs.get("Content-Range")))
                status, _, hdrs = self.call(base + "/oss/" + name, "HEAD", auth)
                got.append(("HEAD", status, hdrs.get("Content-Length")))
                # Names that are no block's never reach a file outside the blocks.
                for other in ("..", ".%s.1.tmp" % name, "state.pickle", "00" * 16):
                    got.append((other, self.call(base + "/oss/" + other, headers=auth)[0],
                                self.call(base + "/oss/" + other, "HEAD", auth)[0]))
                replies[kind] = got
                self.kill(proc, signal.SIGTERM)
        self.assertEqual(replies["files"], replies["memory"])
        self.assertEqual(replies["memory"][0][1:3], (200, hashlib.md5(data).hexdigest()))

    def test_changes_are_saved_within_seconds_under_load_and_outlive_a_kill(self):
        with tempfile.TemporaryDirectory() as folder:
            proc, base = self.start(folder)
            token = self.login(base)
            auth = {"Authorization": "Bearer " + token}
            name = self.put_block(base, token, b"kept block")
            gone = self.put_block(base, token, b"deleted block")
            self.assertEqual(self.call(base + "/oss/%s;" % gone, "DELETE", auth)[0], 200)
            self.assertEqual(self.call(base + "/oss/" + gone, "HEAD", auth)[0], 404)
            state = os.path.join(folder, "state.pickle")
            before = os.stat(state).st_mtime_ns
            # Requests keep coming: the save comes all the same.
            saved = False
            for _ in range(3000):
                self.call(base + "/api/HeartBeat", headers=auth)
                if os.stat(state).st_mtime_ns != before and not os.path.exists(
                        os.path.join(folder, "blocks", gone)):
                    saved = True
                    break
            self.assertTrue(saved, "no save while requests came")
            self.kill(proc)
            proc, base = self.start(folder)
            self.assertEqual(self.call(base + "/oss/" + name, headers=auth)[:2], (200, b"kept block"))
            self.assertEqual(self.call(base + "/oss/" + gone, headers=auth)[0], 404)
            self.kill(proc, signal.SIGTERM)

    def test_a_folder_of_the_earlier_form_is_loaded(self):
        # The earlier form: every field of the state but its blocks in state.pickle, with the
        # names of the blocks, and one file a block.
        peer = S.Peer("http://127.0.0.1:1")
        S.register_core(peer)
        peer.args = ["--demo"]
        peer.load_extensions(HERE)
        st = peer.state
        token = st.issue_token("demo")
        sid = next(s["id"] for s in st.stores.values() if s["name"] == "demo private")
        cluster, blocks = st.put_cluster([b"first block ", b"second"])
        st.add_node(sid, S.ROOT_ID, "kept.txt", 1, st.users["demo"]["id"], size=18, cluster=cluster)
        fields = {k: v for k, v in vars(st).items() if k not in ("lock", "blocks", "host_base")}
        fields["block_names"] = sorted(st.blocks)
        with tempfile.TemporaryDirectory() as folder:
            os.makedirs(os.path.join(folder, "blocks"))
            for n, data in st.blocks.items():
                with open(os.path.join(folder, "blocks", n), "wb") as f:
                    f.write(data)
            with open(os.path.join(folder, "state.pickle"), "wb") as f:
                pickle.dump(fields, f)
            for _ in range(2):          # as it was, then as this form saved it
                proc, base = self.start(folder)
                auth = {"Authorization": "Bearer " + token}
                status, body, _ = self.call(base + "/api/DirectSubFiles",
                                            headers=dict(auth, **{"X-PFS-StoreId": str(sid), "X-PFS-DirId": S.ROOT_ID}))
                self.assertEqual(status, 200, body)
                names = [n["name"] for n in json.loads(body)["data"]]
                self.assertEqual(names.count("kept.txt"), 1, names)
                self.assertEqual(names.count("Welcome.txt"), 1, names)
                self.assertEqual(b"".join(self.call(base + "/oss/" + b["block"], headers=auth)[1] for b in blocks),
                                 b"first block second")
                self.kill(proc, signal.SIGTERM)


class FolderContentsTest(unittest.TestCase):
    """A folder's children and its "isEmpty" follow every way a node comes, goes or moves."""

    def test_children_follow_creates_moves_deletes_and_restores(self):
        peer = S.Peer("http://127.0.0.1:1")
        S.register_core(peer)
        peer.load_extensions(HERE)
        st = peer.state
        token = st.issue_token("alice")
        sid = min(st.stores)
        uid = st.users["alice"]["id"]
        store = ["X-PFS-StoreId", str(sid)]

        def call(method, path, headers=(), body=None):
            pairs = [["Authorization", "Bearer " + token]] + [list(h) for h in headers]
            if body is not None:
                pairs.append(["Content-Type", "application/json"])
            res = peer.dispatch(S.Request(peer, method, path, {}, S.Headers(pairs),
                                          json.dumps(body).encode() if body is not None else b""))
            return json.loads(res.body.decode())["data"]

        def check(step):
            nodes = st.nodes[sid]
            for d in [n for n in nodes.values() if n["type"] == 0]:
                scanned = sorted(n["id"] for n in nodes.values() if n["parentId"] == d["id"] and n["id"] != S.ROOT_ID)
                self.assertEqual(sorted(n["id"] for n in st.children(sid, d["id"])), scanned, (step, d["name"]))
                listed = call("GET", "/api/DirectSubFiles", [store, ["X-PFS-DirId", d["id"]], ["X-PFS-CheckSubEmpty", "true"]])
                self.assertEqual(sorted(n["id"] for n in listed), scanned, (step, d["name"]))
                for n in listed:
                    if n["type"] == 0:
                        self.assertEqual(n["isEmpty"], not any(c["parentId"] == n["id"] for c in nodes.values()),
                                         (step, n["name"]))

        a = st.add_node(sid, S.ROOT_ID, "a", 0, uid)
        b = st.add_node(sid, S.ROOT_ID, "b", 0, uid)
        x = st.add_node(sid, a["id"], "x.txt", 1, uid)
        y = st.add_node(sid, S.ROOT_ID, "y.txt", 1, uid)
        check("made")
        record = {k: x[k] for k in ("id", "storeId", "name", "type", "size", "cluster", "offset")}
        call("POST", "/api/BatchFileMeta", [store], body=[dict(record, parentId=b["id"])])
        check("a batch record moves x into b")
        task = call("POST", "/api/FileTask", [["X-PFS-Operate", "move"], ["X-PFS-DestStoreId", str(sid)],
                                              ["X-PFS-DestDirId", a["id"]]], body={y["id"]: str(sid)})["taskId"]
        self.assertEqual(call("GET", "/api/FileTask", [["X-PFS-TaskId", task]])["state"], "done")
        check("a task moves y into a")
        call("DELETE", "/api/DeleteFiles", [store], body=[b["id"]])
        check("b deleted")
        call("PUT", "/api/RestoreFiles", body=[b["id"]])
        self.assertEqual([n["name"] for n in st.children(sid, b["id"])], ["x.txt"])
        check("b restored")
        call("DELETE", "/api/RemoveFiles", [store], body=[a["id"]])
        self.assertNotIn(y["id"], st.nodes[sid])
        check("a removed")


if __name__ == "__main__":
    unittest.main()
