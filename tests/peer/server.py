#!/usr/bin/env python3
"""Test peer: the disk's server API and object service, in memory, over real HTTP.

Start:  python3 server.py [--port 0] [--host 127.0.0.1] [--port-file FILE]
        prints the bound port alone on the first line of stdout when ready, then serves until
        killed (SIGTERM/SIGINT) or until stdin reaches EOF when started with --exit-on-stdin-eof.
        With --port-file (and no --port), the port named in FILE is taken again when it is free,
        and the port bound is written there.

Services on one port:
  /user/clientLogin        login (no token needed)
  /api/<path> or /<path>   the API service (bearer token checked); the "/api" prefix is optional,
                           so an announced API URL with or without the "/api" path both work
  /oss/<block>             the object service: PUT (Content-MD5 = block name, checked against the
                           body), HEAD, GET (whole, or "Range: <from>-<to>", half-open, no unit),
                           DELETE /oss/<a>;<b>;   (token checked too, the sender always sends it)
  /__peer/...              control endpoints for tests (no token)

Replies of the API: JSON {"code", "message", "data"}, code "OK" on success.

Control endpoints (JSON in, JSON out):
  GET    /__peer/requests[?path=<regex>&method=<M>]  recorded requests, oldest first: each
         {"seq", "method", "path", "query", "headers": [[name, value], ...], "body", "body_b64",
          "client_port", "new_connection"} (the client's port tells its connections apart; the
          first request of each connection has "new_connection" true)
  DELETE /__peer/requests                            forget them
  POST   /__peer/fail   {"path": <regex, full-matched against the request path>, "method": opt,
                         "kind": "json"|"html"|"text"|"empty_json"|"broken_json"|"raw"|"drop"|"delay"|
                         "flood", "status": opt, "code": opt, "message": opt, "data": opt, "body": opt,
                         "content_type": opt (raw, flood), "headers": opt ([[name, value], ...], raw),
                         "delay_ms": opt, "after": opt, "times": opt
                         (default: always), "bytes": opt (flood), "header": opt ([name, <regex,
                         full-matched against one of its values>])}
         The first rule that matches (and has times left) answers instead of the route.
         "delay" waits delay_ms and then serves normally ("after": true serves at once and holds
         the reply back, as a slow network does; "rate": n sends the reply's body at n bytes a
         second, as a slow server that is still sending does); "drop" closes the connection unanswered;
         "flood" sends a body with no length, "bytes" of it (without end by default). A rule with
         "gate": <name> holds its request until POST /__peer/gate {"name"} opens that gate (at most
         GATE_WAIT_SECONDS), then answers as its kind says ("delay": served normally).
  DELETE /__peer/fail                                remove every rule
  POST   /__peer/reset                               fresh state (users, stores, ... as at start)
  POST   /__peer/users  {"account", "password", ...}  add or change a user (fields of State.add_user)
  POST   /__peer/permissions {"account", "grants": [{"id","pathId","value"}], "version": opt}
  POST   /__peer/config {...}                        merge into State.config ("max_recorded_body": n
                                                     records larger bodies as empty; "connect_delay_ms":
                                                     n holds every new connection that long before its
                                                     first request is read, as a network's handshake)
  GET    /__peer/state                               a JSON snapshot (users, stores, nodes, block names)

Extension interface (for more endpoints):
  Every module tests/peer/routes_*.py beside this file is imported at start and its
  register(peer) is called with the Peer object. A module registers handlers with
      @peer.route("GET", r"/FileInfo",             # API service, token checked; regex full-matched
                  headers=["X-PFS-StoreId", "X-PFS-FileId"], body=NO_BODY)
      def file_info(req): ...                      #   against the path after the optional /api prefix
      @peer.route("PUT", r"/(?P<name>[^/]+)", service="oss", headers=[], body=RAW_BODY)
      @peer.route("GET", r"/user/x", auth=False)
      @peer.control("POST", "mything")             # -> /__peer/mything, receives req
      peer.on_reset(fn)                            # fn(state) after every (re)creation of the state
      peer.args                                    # command-line words the core did not take: a module
                                                   #   removes the ones it reads; any left is an error
      peer.ready_hooks.append(fn)                  # fn() once all modules are registered
  A handler gets a Request: req.method, req.path (full), req.subpath (after the prefix), req.match
  (the regex match), req.query (dict of lists), req.headers (case-insensitive), req.body (bytes),
  req.header(name, required=True), req.header_pct(name) (percent-decoded), req.header_b64(name),
  req.header_int(name), req.json() (body as JSON), req.user (the token's user dict, or None),
  req.token, req.state (== peer.state).
  It returns: a Reply (ok(...), reply(...), raw(...)), or any JSON value/None which becomes the
  data of an "OK" reply; or raises ApiError(status, code, message, data) (fail() is a shortcut).
  All state access goes under `with req.state.lock:` (a re-entrant lock).

What a route accepts (refused with 400 "InvalidArgument" like a real server, after the token):
  headers=[names]   the X-PFS-* headers it understands (any case); any other X-PFS-* header is
                    refused. None (the default): every header passes.
  body=             None (the default): anything passes. NO_BODY: a non-empty body is refused.
                    RAW_BODY: any bytes. JSON_ANY / JSON_ARRAY / JSON_OBJECT: that JSON value;
                    json_object("a", "b", null=False, nested={"c": decl}): an object with no
                    members but those (or null when allowed), member "c" checked against decl;
                    json_array(decl): an array whose every element passes decl. A JSON body
                    must come with Content-Type application/json (else 415
                    "UnsupportedMediaType").
  A route that declares nothing keeps accepting everything: declare both for a new route.
"""

import argparse
import base64
import hashlib
import importlib.util
import json
import os
import re
import secrets
import socket
import sys
import threading
import time
import traceback
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

ROOT_ID = "00000000000000010000000000000001"
API_PREFIX = "/api"
# The longest a gated request waits for its gate: a test that never opens it does not hang the server.
GATE_WAIT_SECONDS = 300
OSS_PREFIX = "/oss"
CONTROL_PREFIX = "/__peer/"


# ---------------------------------------------------------------------------------------------
# Replies and errors

class Reply:
    def __init__(self, status=200, body=b"", content_type="application/json", headers=None):
        self.status = status
        self.body = body if isinstance(body, bytes) else body.encode("utf-8")
        self.content_type = content_type
        self.headers = headers or []
        self.drop = False


def reply(status=200, code="OK", message="", data=None):
    """A {code, message, data} JSON reply."""
    doc = {"code": code, "message": message, "data": data}
    return Reply(status, json.dumps(doc, ensure_ascii=False, separators=(",", ":"), default=_jsonable))


def _jsonable(o):
    if isinstance(o, (set, frozenset, tuple)):
        return sorted(o, key=str)
    if isinstance(o, (bytes, bytearray)):
        return len(o)
    return str(o)


def ok(data=None, message="", code="OK", status=200):
    return reply(status, code, message, data)


def raw(status=200, body=b"", content_type="application/octet-stream", headers=None):
    return Reply(status, body, content_type, headers)


# What a route accepts as its body (see the module docstring).
NO_BODY = {"kind": "none"}
RAW_BODY = {"kind": "raw"}
JSON_ANY = {"kind": "json"}
JSON_ARRAY = {"kind": "array", "items": None}
JSON_OBJECT = {"kind": "object", "members": None, "null": False, "nested": {}}


def json_object(*members, null=False, nested=None):
    """An object with no members but these; `nested` {member: declaration} checks those members' values."""
    nested = dict(nested or {})
    return {"kind": "object", "members": frozenset(members) | frozenset(nested), "null": null, "nested": nested}


def json_array(items):
    """An array whose every element passes the declaration `items` (a json_object, say)."""
    return {"kind": "array", "items": items}


class ApiError(Exception):
    def __init__(self, status, code, message=None, data=None):
        super().__init__(message or code)
        self.status = status
        self.code = code
        self.message = code if message is None else message
        self.data = data


def fail(status, code, message=None, data=None):
    raise ApiError(status, code, message, data)


# ---------------------------------------------------------------------------------------------
# Blocks: a dict of name -> bytes, or a mapping of the same kind that keeps them elsewhere (the demo
# server's files); such a mapping answers size() and read() without reading a whole block.

def block_size(blocks, name):
    """The size of a stored block; None when it is not stored."""
    size = getattr(blocks, "size", None)
    if size is not None:
        return size(name)
    b = blocks.get(name)
    return None if b is None else len(b)


def block_bytes(blocks, name, lo=0, hi=None):
    """Bytes lo..hi (half-open; hi None: to the end) of a stored block; None when it is not stored."""
    read = getattr(blocks, "read", None)
    if read is not None:
        return read(name, lo, hi)
    b = blocks.get(name)
    return None if b is None else b[lo:hi]


# ---------------------------------------------------------------------------------------------
# State

def new_id():
    return secrets.token_hex(16)


def now():
    return int(time.time())


class NodeMap(dict):
    """A store's nodes by id, filed by parent as well, so that a folder's children, a name check
    and a create need not walk the whole store. A node that changes its parent while in the map
    does so through `move`; pickled, the map is a plain dict (saved states stay readable)."""

    def __init__(self, *args, **kw):
        super().__init__()
        self._kids = {}                     # parent id -> {node id -> node}, in insertion order
        self._under = {}                    # node id -> the parent id it is filed under
        self.update(*args, **kw)

    def _unfile(self, k):
        p = self._under.pop(k, None)
        kids = self._kids.get(p)
        if kids is not None:
            kids.pop(k, None)
            if not kids:
                del self._kids[p]

    def __setitem__(self, k, n):
        p = n.get("parentId")
        if self._under.get(k, p) != p:
            self._unfile(k)
        super().__setitem__(k, n)
        self._under[k] = p
        self._kids.setdefault(p, {})[k] = n

    def __delitem__(self, k):
        super().__delitem__(k)
        self._unfile(k)

    def pop(self, k, *default):
        if k not in self:
            if default:
                return default[0]
            raise KeyError(k)
        n = self[k]
        del self[k]
        return n

    def popitem(self):
        k, n = super().popitem()
        self._unfile(k)
        return k, n

    def setdefault(self, k, default=None):
        if k not in self:
            self[k] = default
        return self[k]

    def update(self, *args, **kw):
        for k, n in dict(*args, **kw).items():
            self[k] = n

    def clear(self):
        super().clear()
        self._kids.clear()
        self._under.clear()

    def children(self, parent_id):
        """The nodes under a parent (the root is under none)."""
        return [n for n in self._kids.get(parent_id, {}).values()
                if n["parentId"] == parent_id and n["id"] != ROOT_ID]

    def has_children(self, parent_id):
        return any(n["parentId"] == parent_id and n["id"] != ROOT_ID
                   for n in self._kids.get(parent_id, {}).values())

    def move(self, n, parent_id):
        """Puts a node of this map under another parent."""
        n["parentId"] = parent_id
        self[n["id"]] = n

    def __reduce__(self):
        return (dict, (dict(self),))


class State:
    """Everything the server knows, in memory. Guard every access with `lock`."""

    def __init__(self, host_base):
        self.lock = threading.RLock()
        self.host_base = host_base          # "http://127.0.0.1:<port>"
        self.config = {
            "productName": "Velto Disk",
            "min_client_version": "",       # when set, /HeartBeat answers VersionNotMatched below it
            "rotate_token": False,          # /HeartBeat hands out a new token each time
        }
        self.users = {}                     # account -> user dict
        self.tokens = {}                    # token -> account
        self.next_user_id = 1001
        self.stores = {}                    # int store id -> store dict
        self.next_store_id = 1
        self.nodes = {}                     # int store id -> NodeMap {node id -> node dict (wire form)}
        self.next_sn = 1
        self.next_path_id = 2
        self.blocks = {}                    # block name -> bytes
        self.clusters = {}                  # cluster id -> [{"index", "block", "size"}]
        self.locks = {}                     # (store id, file id) -> lock dict
        self.versions = {}                  # (store id, file id) -> [version dicts]
        self.recycle = {}                   # int store id -> {node id -> node dict}
        self.tasks = {}                     # task id -> task dict
        self.permissions = {}               # account -> {"version": int, "grants": [...]}
        self.heartbeat = {"organization": 1, "inbox": 0}
        self.extra = {}                     # free room for routes_*.py modules
        self._seed()

    def _seed(self):
        self.add_user("alice", "secret", name="Alice", dept=7)
        self.add_user("bob", "bob-pass", name="Bob", dept=8, standalone=False)

    # users ------------------------------------------------------------------------------------
    def add_user(self, account, password, **kw):
        """Fields: account, password, id, dept, name, standalone (bool), web_url, api_url,
        oss_url (announced URLs; default: this server), oss (dict for a bucket: type, bucket,
        region, accessKey, secretKey, sessionToken, expiration), omit (list of reply members to
        leave out, dotted, e.g. "userInfo.dept")."""
        with self.lock:
            u = self.users.get(account)
            if u is None:
                u = {"account": account, "id": self.next_user_id, "dept": 1, "name": account,
                     "standalone": True, "web_url": None, "api_url": None, "oss_url": None,
                     "oss": {"type": "aliyun", "bucket": "velto-blocks", "region": "",
                             "accessKey": "AKID-" + account, "secretKey": "SK-" + account + "-s3cr3t",
                             "sessionToken": "ST-" + account, "expiration": 0},
                     "omit": []}
                self.next_user_id += 1
                self.users[account] = u
                self.permissions.setdefault(account, {"version": 0, "grants": []})
                self.create_store(account + " private", u["id"], "private")
            u["password"] = password
            for k, v in kw.items():
                if k == "oss" and isinstance(v, dict):
                    u["oss"].update(v)
                else:
                    u[k] = v
            return u

    def user_by_id(self, uid):
        with self.lock:
            for u in self.users.values():
                if u["id"] == uid:
                    return u
            return None

    def issue_token(self, account):
        with self.lock:
            tok = secrets.token_hex(24)
            self.tokens[tok] = account
            return tok

    # stores and nodes -------------------------------------------------------------------------
    def create_store(self, name, manager, type_="private", size=0):
        with self.lock:
            sid = self.next_store_id
            self.next_store_id += 1
            t = now()
            self.stores[sid] = {"id": sid, "name": name, "type": type_, "size": size, "used": 0,
                                "fileNum": 0, "dirNum": 0, "manager": manager,
                                "createdTime": t, "modifiedTime": t, "members": [manager]}
            self.nodes[sid] = NodeMap()
            self.recycle[sid] = {}
            root = self._node(sid, "", "", 0, manager, node_id=ROOT_ID)
            root["path"] = "/"
            root["pathId"] = 1
            self.nodes[sid][ROOT_ID] = root
            return self.stores[sid]

    def _node(self, sid, parent_id, name, type_, user_id, node_id=None):
        t = now()
        sn = self.next_sn
        self.next_sn += 1
        return {"id": node_id or new_id(), "parentId": parent_id, "storeId": sid, "type": type_,
                "name": name, "size": 0, "createdBy": user_id, "accessedBy": user_id,
                "editedBy": user_id, "modifiedBy": user_id, "createdTime": t, "accessedTime": t,
                "editedTime": t, "modifiedTime": t, "path": "", "cluster": "", "offset": 0,
                "state": 0, "sn": sn, "pathId": 0, "isMergeCluster": False, "version": 1,
                "attr": 0, "isEmpty": True}

    def store(self, sid):
        """The store of an id given as text or int; ApiError 404 StoreNotExist otherwise."""
        with self.lock:
            try:
                sid = int(sid)
            except (TypeError, ValueError):
                fail(400, "InvalidArgument", "bad store id")
            s = self.stores.get(sid)
            if s is None:
                fail(404, "StoreNotExist")
            return s

    def node(self, sid, node_id):
        with self.lock:
            s = self.store(sid)
            n = self.nodes[s["id"]].get(node_id)
            if n is None:
                fail(404, "FileNotExist")
            return n

    def children(self, sid, dir_id):
        with self.lock:
            return self.nodes[int(sid)].children(dir_id)

    def has_children(self, sid, dir_id):
        with self.lock:
            nodes = self.nodes.get(int(sid))
            return nodes is not None and nodes.has_children(dir_id)

    def load_nodes(self, nodes):
        """Takes saved nodes ({store id -> {node id -> node}}) as the store's nodes."""
        with self.lock:
            self.nodes = {sid: NodeMap(m) for sid, m in nodes.items()}

    def add_node(self, sid, parent_id, name, type_, user_id, size=0, cluster=""):
        """Create a file (type 1) or directory (type 0); checks parent and name clash."""
        with self.lock:
            s = self.store(sid)
            parent = self.node(s["id"], parent_id)
            if parent["type"] != 0:
                fail(400, "NotDirectory")
            for c in self.children(s["id"], parent_id):
                if c["name"] == name:
                    fail(409, "FileNameRepeat")
            n = self._node(s["id"], parent_id, name, type_, user_id)
            n["size"] = size
            n["cluster"] = cluster
            n["path"] = parent["path"].rstrip("/") + "/" + name
            if type_ == 0:
                n["pathId"] = self.next_path_id
                self.next_path_id += 1
                s["dirNum"] += 1
            else:
                s["fileNum"] += 1
                s["used"] += size
            parent["isEmpty"] = False
            self.nodes[s["id"]][n["id"]] = n
            self.touch(n)
            return n

    def touch(self, n):
        """Record a change of a node: new sequence number and times, store modified."""
        with self.lock:
            t = now()
            n["sn"] = self.next_sn
            self.next_sn += 1
            n["modifiedTime"] = t
            s = self.stores.get(int(n["storeId"]))
            if s is not None:
                s["modifiedTime"] = t

    def user_stores(self, user):
        with self.lock:
            return [s for s in self.stores.values() if user["id"] in s["members"]]

    # blocks -----------------------------------------------------------------------------------
    def put_block(self, data):
        """Store bytes as a block; returns its name (upper-case hex MD5)."""
        name = hashlib.md5(data).hexdigest().upper()
        with self.lock:
            blocks = self.blocks
        blocks[name] = bytes(data)
        return name

    def put_cluster(self, blocks):
        """blocks: list of bytes in index order -> (cluster id, block list)."""
        lst = []
        for i, b in enumerate(blocks):
            lst.append({"index": i, "block": self.put_block(b), "size": len(b)})
        cid = hashlib.md5("".join(x["block"] for x in lst).encode()).hexdigest().upper()
        with self.lock:
            self.clusters[cid] = lst
        return cid, lst

    def snapshot(self):
        with self.lock:
            return {"users": {a: {k: v for k, v in u.items() if k != "password"} for a, u in self.users.items()},
                    "stores": {str(k): v for k, v in self.stores.items()},
                    "nodes": {str(k): v for k, v in self.nodes.items()},
                    "recycle": {str(k): v for k, v in self.recycle.items()},
                    "blocks": (self.blocks.sizes() if hasattr(self.blocks, "sizes")
                               else {k: len(v) for k, v in self.blocks.items()}),
                    "clusters": self.clusters,
                    "locks": {"%s/%s" % k: v for k, v in self.locks.items()},
                    "tasks": self.tasks,
                    "permissions": self.permissions,
                    "config": self.config,
                    "extra": self.extra}


# ---------------------------------------------------------------------------------------------
# Requests

class Headers:
    def __init__(self, pairs):
        self.pairs = pairs
        self.map = {}
        for k, v in pairs:
            self.map.setdefault(k.lower(), v)

    def get(self, name, default=None):
        return self.map.get(name.lower(), default)

    def __contains__(self, name):
        return name.lower() in self.map


class Request:
    def __init__(self, peer, method, path, query, headers, body):
        self.peer = peer
        self.state = peer.state
        self.method = method
        self.path = path
        self.subpath = path
        self.match = None
        self.query = query
        self.qtext = ""             # the query as sent
        self.headers = headers
        self.body = body
        self.user = None
        self.token = None

    def header(self, name, required=True, default=None):
        v = self.headers.get(name)
        if v is None or (required and v == ""):
            if required:
                fail(400, "InvalidArgument", "missing header " + name)
            return default
        return v

    def header_pct(self, name, required=True, default=None):
        v = self.header(name, required, None)
        return default if v is None else urllib.parse.unquote(v, errors="strict")

    def header_b64(self, name, required=True, default=None):
        v = self.header(name, required, None)
        if v is None:
            return default
        try:
            return base64.b64decode(v, validate=True).decode("utf-8")
        except Exception:
            fail(400, "InvalidArgument", "bad base64 in " + name)

    def header_int(self, name, required=True, default=None):
        v = self.header(name, required, None)
        if v is None:
            return default
        if not re.fullmatch(r"-?[0-9]+", v):
            fail(400, "InvalidArgument", "bad number in " + name)
        return int(v)

    def json(self):
        try:
            return json.loads(self.body.decode("utf-8"))
        except Exception:
            fail(400, "InvalidJson", "request body is not JSON")


def check_accepts(req, headers, body):
    """Refuses what the route does not understand (its declaration, see the module docstring)."""
    if headers is not None:
        for k, _ in req.headers.pairs:
            if k.lower().startswith("x-pfs-") and k.lower() not in headers:
                fail(400, "InvalidArgument", "unknown header " + k)
    if body is None or body["kind"] == "raw":
        return
    if body["kind"] == "none":
        if req.body:
            fail(400, "InvalidArgument", "this call takes no body")
        return
    if not req.body:
        if body["kind"] == "object" and body["null"]:
            return
        fail(400, "InvalidJson", "request body is not JSON")
    ctype = (req.headers.get("Content-Type") or "").split(";")[0].strip().lower()
    if ctype != "application/json":
        fail(415, "UnsupportedMediaType", "a JSON body needs Content-Type application/json")
    check_json(req.json(), body, "body")


def check_json(d, decl, where):
    """Refuses a JSON value that does not fit its declaration; `where` names it in the message."""
    kind = decl["kind"]
    if kind == "array":
        if not isinstance(d, list):
            fail(400, "InvalidArgument", where + " must be a JSON array")
        if decl.get("items") is not None:
            for i, x in enumerate(d):
                check_json(x, decl["items"], "%s[%d]" % (where, i))
    if kind == "object":
        if d is None and decl["null"]:
            return
        if not isinstance(d, dict):
            fail(400, "InvalidArgument", where + " must be a JSON object")
        if decl["members"] is not None:
            unknown = sorted(set(d) - decl["members"])
            if unknown:
                fail(400, "InvalidArgument", "unknown member " + unknown[0])
        for name, inner in decl.get("nested", {}).items():
            if name in d:
                check_json(d[name], inner, where + "." + name)


# ---------------------------------------------------------------------------------------------
# The peer: routes, recording, failure rules

class Peer:
    def __init__(self, host_base):
        self.host_base = host_base
        self.routes = []            # (method, service, compiled regex, auth, handler)
        self.controls = {}          # (method, name) -> handler
        self.reset_hooks = []
        self.rec_lock = threading.Lock()
        self.requests = []
        self.max_requests = None    # None: every request is kept; else the latest ones
        self.seq = 0
        self.rules = []
        # Named gates a rule's request waits at until a test opens them (see "gate").
        self.gates = {}
        self.state = State(host_base)
        self.args = []              # command-line words the core does not know; modules take theirs
        self.ready_hooks = []       # run once every module is registered, before serving

    # registration -----------------------------------------------------------------------------
    def route(self, method, pattern, service="api", auth=True, headers=None, body=None):
        rx = re.compile(pattern)
        accepts = (None if headers is None else frozenset(h.lower() for h in headers), body)

        def deco(fn):
            self.routes.append((method.upper(), service, rx, auth, fn, accepts))
            return fn
        return deco

    def control(self, method, name):
        def deco(fn):
            self.controls[(method.upper(), name)] = fn
            return fn
        return deco

    def on_reset(self, fn):
        self.reset_hooks.append(fn)
        fn(self.state)
        return fn

    def reset(self):
        st = State(self.host_base)
        for fn in self.reset_hooks:
            fn(st)
        self.state = st

    # recording and failure rules --------------------------------------------------------------
    def record(self, method, path, query, pairs, body, client_port=0, new_connection=False):
        limit = self.state.config.get("max_recorded_body")
        if limit is not None and len(body) > limit:
            body = b""                      # large bodies (blocks) are not kept: config max_recorded_body
        with self.rec_lock:
            self.seq += 1
            self.requests.append({"seq": self.seq, "method": method, "path": path, "query": query,
                                  "headers": pairs, "body": body.decode("utf-8", errors="replace"),
                                  "body_b64": base64.b64encode(body).decode("ascii"),
                                  "time": time.time(), "client_port": client_port,
                                  "new_connection": new_connection})
            if self.max_requests and len(self.requests) > self.max_requests + self.max_requests // 10:
                del self.requests[:len(self.requests) - self.max_requests]

    def gate(self, name):
        with self.rec_lock:
            return self.gates.setdefault(name, threading.Event())

    def take_rule(self, method, path, headers=()):
        with self.rec_lock:
            for r in self.rules:
                if r.get("times", -1) == 0:
                    continue
                if r.get("method") and r["method"].upper() != method:
                    continue
                if r.get("header"):
                    name, pattern = r["header"]
                    values = [v for k, v in headers if k.lower() == name.lower()]
                    if not any(re.fullmatch(pattern, v) for v in values):
                        continue
                if not re.fullmatch(r["path"], path):
                    continue
                if r.get("times", -1) > 0:
                    r["times"] -= 1
                return dict(r)
        return None

    # dispatch ---------------------------------------------------------------------------------
    def dispatch(self, req):
        path = req.path
        if path.startswith(OSS_PREFIX + "/") or path == OSS_PREFIX:
            service, sub = "oss", path[len(OSS_PREFIX):] or "/"
        else:
            service, sub = "api", path
            if path.startswith(API_PREFIX + "/"):
                sub = path[len(API_PREFIX):]
        req.subpath = sub
        method_seen = False
        for (m, svc, rx, auth, fn, accepts) in self.routes:
            if svc != service:
                continue
            mt = rx.fullmatch(sub)
            if not mt:
                continue
            method_seen = True
            if m != req.method:
                continue
            req.match = mt
            if auth:
                self.authorize(req)
            check_accepts(req, *accepts)
            res = fn(req)
            if isinstance(res, Reply):
                return res
            return ok(res)
        if method_seen:
            return reply(405, "MethodNotAllowed", req.method + " " + path)
        return reply(404, "NotFound", "no route " + req.method + " " + path)

    def authorize(self, req):
        h = req.headers.get("Authorization")
        if not h:
            fail(401, "InvalidAuthorization", "missing bearer token")
        if not h.startswith("Bearer "):
            fail(401, "InvalidAuthorization", "not a bearer token")
        tok = h[len("Bearer "):]
        with self.state.lock:
            acc = self.state.tokens.get(tok)
            if acc is None or acc not in self.state.users:
                fail(401, "ExpiredToken", "unknown token")
            req.user = self.state.users[acc]
            req.token = tok

    def load_extensions(self, folder):
        for fn in sorted(os.listdir(folder)):
            if not (fn.startswith("routes_") and fn.endswith(".py")):
                continue
            found = importlib.util.spec_from_file_location(fn[:-3], os.path.join(folder, fn))
            mod = importlib.util.module_from_spec(found)
            sys.modules[fn[:-3]] = mod
            found.loader.exec_module(mod)
            mod.register(self)


# ---------------------------------------------------------------------------------------------
# Built-in routes: login, heartbeat, permissions, object service

def version_tuple(text):
    return tuple(int(x) for x in re.findall(r"[0-9]+", text))


def register_core(peer):
    @peer.route("GET", r"/user/clientLogin", auth=False,
                headers=["X-PFS-Account", "X-PFS-Password", "X-PFS-ClientId"], body=NO_BODY)
    def client_login(req):
        account = req.header_pct("X-PFS-Account")
        password = req.header_pct("X-PFS-Password")
        client_id = req.header("X-PFS-ClientId")
        st = req.state
        with st.lock:
            u = st.users.get(account)
            if u is None or u["password"] != password:
                fail(401, "InvalidPassword", "account or password is wrong")
            tok = st.issue_token(account)
            u["last_client_id"] = client_id
            host = "http://" + req.headers.get("Host", st.host_base.split("://", 1)[1])
            def announced(key, default):
                return default if u.get(key) is None else u[key]
            oss_url = announced("oss_url", host + OSS_PREFIX)
            service = {"web": {"url": announced("web_url", host + "/web")},
                       "api": {"url": announced("api_url", host + API_PREFIX)},
                       "oss": {"url": oss_url},
                       "standalone": bool(u["standalone"])}
            if not u["standalone"]:
                o = u["oss"]
                service["oss"].update({"type": o["type"], "bucket": o["bucket"],
                                       "credential": {"accessKey": o["accessKey"], "secretKey": o["secretKey"]}})
                if o.get("region"):
                    service["oss"]["region"] = o["region"]
                if o.get("sessionToken"):
                    service["oss"]["credential"]["sessionToken"] = o["sessionToken"]
                if o.get("expiration"):
                    service["oss"]["credential"]["expiration"] = o["expiration"]
            data = {"token": tok,
                    "userInfo": {"id": u["id"], "dept": u["dept"], "account": u["account"], "name": u["name"]},
                    "productName": st.config["productName"],
                    "service": service}
            for dotted in u.get("omit", []):
                parts = dotted.split(".")
                d = data
                for p in parts[:-1]:
                    d = d.get(p, {})
                d.pop(parts[-1], None)
            return ok(data)

    @peer.route("GET", r"/HeartBeat", headers=[], body=NO_BODY)
    def heart_beat(req):
        st = req.state
        with st.lock:
            minv = st.config.get("min_client_version")
            if minv:
                ua = req.headers.get("User-Agent", "")
                m = re.search(r"/([0-9.]+)", ua)
                if not m or version_tuple(m.group(1)) < version_tuple(minv):
                    fail(426, "VersionNotMatched", "client too old")
            tok = req.token
            if st.config.get("rotate_token"):
                del st.tokens[tok]
                tok = st.issue_token(req.user["account"])
            perm = st.permissions.get(req.user["account"], {"version": 0})
            stores = [{"id": str(s["id"]), "mTime": s["modifiedTime"]} for s in st.user_stores(req.user)]
            return ok({"token": tok,
                       "timestamp": {"organization": st.heartbeat["organization"],
                                     "permission": perm["version"],
                                     "inbox": st.heartbeat["inbox"],
                                     "fileStores": stores}})

    @peer.route("GET", r"/UserPermission", headers=[], body=NO_BODY)
    def user_permission(req):
        st = req.state
        with st.lock:
            perm = st.permissions.get(req.user["account"], {"grants": []})
            return ok(list(perm["grants"]))

    # object service ---------------------------------------------------------------------------
    @peer.route("PUT", r"/(?P<name>[^/;]+)", service="oss", headers=[], body=RAW_BODY)
    def put_block(req):
        name = req.match.group("name")
        md5 = req.header("Content-MD5")
        actual = hashlib.md5(req.body).hexdigest().upper()
        if md5 != actual:
            fail(400, "InvalidDigest", "Content-MD5 does not match the body")
        if name != actual:
            fail(400, "InvalidBlockName", "block name is not the MD5 of the body")
        # Blocks kept as files are written outside the lock: other requests go on meanwhile.
        with req.state.lock:
            blocks = req.state.blocks
        blocks[name] = bytes(req.body)
        return ok(None)

    @peer.route("HEAD", r"/(?P<name>[^/;]+)", service="oss", headers=[], body=NO_BODY)
    def head_block(req):
        with req.state.lock:
            blocks = req.state.blocks
        size = block_size(blocks, req.match.group("name"))
        if size is None:
            return raw(404, b"", "application/json")
        return raw(200, b"", "application/octet-stream", [("Content-Length", str(size))])

    @peer.route("GET", r"/(?P<name>[^/;]+)", service="oss", headers=[], body=NO_BODY)
    def get_block(req):
        name = req.match.group("name")
        with req.state.lock:
            blocks = req.state.blocks
        rng = req.headers.get("Range")
        size = block_size(blocks, name)
        if size is None:
            fail(404, "BlockNotExist")
        if rng is None:
            b = block_bytes(blocks, name)
            if b is None:
                fail(404, "BlockNotExist")
            return raw(200, b)
        m = re.fullmatch(r"([0-9]+)-([0-9]+)", rng.strip())
        if not m:
            fail(416, "InvalidRange", "range must be <from>-<to>")
        lo, hi = int(m.group(1)), int(m.group(2))
        if hi == 0 or hi > size:
            hi = size          # "<from>-0": to the end; past the end: clamped
        if lo > hi or (lo == hi and lo != 0 and lo >= size):
            fail(416, "InvalidRange", "range outside the block")
        b = block_bytes(blocks, name, lo, hi)
        if b is None:
            fail(404, "BlockNotExist")
        return raw(206, b, headers=[("Content-Range", "bytes %d-%d/%d" % (lo, max(lo, hi - 1), size))])

    @peer.route("DELETE", r"/(?P<names>(?:[^/;]+;)+)", service="oss", headers=[], body=NO_BODY)
    def delete_blocks(req):
        names = [x for x in req.match.group("names").split(";") if x]
        with req.state.lock:
            blocks = req.state.blocks
        for n in names:
            blocks.pop(n, None)
        return ok(None)

    # control ----------------------------------------------------------------------------------
    @peer.control("GET", "requests")
    def get_requests(req):
        pr = (req.query.get("path") or [None])[0]
        me = (req.query.get("method") or [None])[0]
        with peer.rec_lock:
            out = [r for r in peer.requests
                   if (not pr or re.fullmatch(pr, r["path"])) and (not me or r["method"] == me.upper())]
        return out

    @peer.control("DELETE", "requests")
    def clear_requests(req):
        with peer.rec_lock:
            peer.requests.clear()

    @peer.control("POST", "fail")
    def add_rule(req):
        r = req.json()
        if "path" not in r:
            fail(400, "InvalidArgument", "rule needs a path")
        r.setdefault("kind", "json")
        r.setdefault("times", -1)
        with peer.rec_lock:
            peer.rules.append(r)

    @peer.control("DELETE", "fail")
    def clear_rules(req):
        with peer.rec_lock:
            peer.rules.clear()

    @peer.control("POST", "gate")
    def open_gate(req):
        peer.gate(req.json()["name"]).set()

    @peer.control("POST", "reset")
    def reset(req):
        peer.reset()
        with peer.rec_lock:
            peer.rules.clear()
            peer.gates.clear()
            peer.requests.clear()

    @peer.control("POST", "users")
    def users(req):
        d = req.json()
        acc = d.pop("account")
        pw = d.pop("password", None)
        with peer.state.lock:
            if pw is None:
                pw = peer.state.users[acc]["password"] if acc in peer.state.users else "x"
            u = peer.state.add_user(acc, pw, **d)
            return {k: v for k, v in u.items() if k != "password"}

    @peer.control("POST", "permissions")
    def permissions(req):
        d = req.json()
        with peer.state.lock:
            p = peer.state.permissions.setdefault(d["account"], {"version": 0, "grants": []})
            if "grants" in d:
                p["grants"] = d["grants"]
            p["version"] = d.get("version", p["version"] + 1)
            return p

    @peer.control("POST", "config")
    def config(req):
        with peer.state.lock:
            peer.state.config.update(req.json())
            return peer.state.config

    @peer.control("GET", "state")
    def state(req):
        return peer.state.snapshot()


# ---------------------------------------------------------------------------------------------
# HTTP

def make_handler(peer):
    class Handler(BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"
        disable_nagle_algorithm = True
        server_version = "VeltoPeer/1"

        def log_message(self, fmt, *args):
            pass

        def handle(self):
            self.carried = False  # a request of the API or the object service so far
            delay = peer.state.config.get("connect_delay_ms")
            if delay:
                time.sleep(delay / 1000.0)
            super().handle()

        def _serve(self):
            # The target as sent: http.server collapses a leading "//", and urlsplit would take
            # it for a network location.
            parts = self.requestline.split(" ")
            target = parts[1] if len(parts) >= 3 else self.path
            path, _, qtext = target.partition("?")
            query = urllib.parse.parse_qs(qtext)
            length = int(self.headers.get("Content-Length") or 0)
            body = self.rfile.read(length) if length > 0 else b""
            pairs = [[k, v] for k, v in self.headers.items()]
            method = self.command
            if path.startswith(CONTROL_PREFIX):
                self._control(method, path[len(CONTROL_PREFIX):], query, pairs, body)
                return
            first = not self.carried
            self.carried = True
            peer.record(method, path, qtext, pairs, body, self.client_address[1], first)
            rule = peer.take_rule(method, path, pairs)
            if rule is not None:
                if rule.get("gate"):
                    peer.gate(rule["gate"]).wait(GATE_WAIT_SECONDS)
                if rule.get("delay_ms") and not rule.get("after"):
                    time.sleep(rule["delay_ms"] / 1000.0)
                res = self._rule_reply(rule)
                if res is None and rule["kind"] != "delay":
                    return
            else:
                res = None
            if res is None:
                req = Request(peer, method, path, query, Headers(pairs), body)
                req.qtext = qtext
                try:
                    res = peer.dispatch(req)
                except ApiError as e:
                    res = reply(e.status, e.code, e.message, e.data)
                except Exception as e:
                    traceback.print_exc(file=sys.stderr)
                    res = reply(500, "InternalError", "%s: %s" % (type(e).__name__, e))
            if rule is not None and rule.get("delay_ms") and rule.get("after"):
                time.sleep(rule["delay_ms"] / 1000.0)
            self._send(res, rule.get("rate") if rule is not None else None)

        def _rule_reply(self, r):
            kind = r["kind"]
            status = r.get("status")
            if kind == "drop":
                self.close_connection = True
                try:
                    self.connection.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass
                return None
            if kind == "delay":
                return None
            if kind == "flood":
                self._flood(status or 200, r.get("content_type", "application/octet-stream"),
                            int(r.get("bytes", 1 << 50)))
                return None
            if kind == "json":
                return reply(status or 500, r.get("code", "InternalError"), r.get("message", ""), r.get("data"))
            if kind == "html":
                body = r.get("body", "<html><body><h1>503 Service Unavailable</h1></body></html>")
                return Reply(status or 503, body, "text/html; charset=utf-8")
            if kind == "text":
                return Reply(status or 500, r.get("body", "plain failure"), "text/plain")
            if kind == "empty_json":
                return Reply(status or 500, b"", "application/json")
            if kind == "broken_json":
                return Reply(status or 200, r.get("body", '{"code":"OK","message":"","da'), "application/json")
            if kind == "raw":
                return Reply(status or 200, r.get("body", ""), r.get("content_type", "application/octet-stream"),
                             [(k, v) for k, v in r.get("headers", [])])
            return reply(500, "BadRule", "unknown rule kind " + kind)

        def _control(self, method, name, query, pairs, body):
            fn = peer.controls.get((method, name))
            if fn is None:
                self._send(reply(404, "NotFound", "no control " + method + " " + name))
                return
            req = Request(peer, method, "/__peer/" + name, query, Headers(pairs), body)
            try:
                res = fn(req)
                res = res if isinstance(res, Reply) else ok(res)
            except ApiError as e:
                res = reply(e.status, e.code, e.message, e.data)
            except Exception as e:
                traceback.print_exc(file=sys.stderr)
                res = reply(500, "InternalError", "%s: %s" % (type(e).__name__, e))
            self._send(res)

        def _flood(self, status, content_type, total):
            # A body with no length, ended by closing the connection: a faulty or hostile server.
            self.close_connection = True
            chunk = b"x" * 65536
            try:
                self.send_response(status)
                self.send_header("Content-Type", content_type)
                self.send_header("Connection", "close")
                self.end_headers()
                while total > 0:
                    n = min(total, len(chunk))
                    self.wfile.write(chunk[:n])
                    total -= n
            except (BrokenPipeError, ConnectionResetError):
                pass

        def _send(self, res, rate=None):
            try:
                self.send_response(res.status)
                names = {k.lower() for k, _ in res.headers}
                if res.content_type:
                    self.send_header("Content-Type", res.content_type)
                for k, v in res.headers:
                    self.send_header(k, v)
                if "content-length" not in names:
                    self.send_header("Content-Length", str(len(res.body)))
                self.end_headers()
                if self.command != "HEAD" and res.body:
                    if rate:
                        self._trickle(res.body, int(rate))
                    else:
                        self.wfile.write(res.body)
            except (BrokenPipeError, ConnectionResetError):
                self.close_connection = True

        def _trickle(self, body, rate):
            # A tenth of a second's bytes at a time.
            step = max(1, rate // 10)
            for at in range(0, len(body), step):
                self.wfile.write(body[at:at + step])
                self.wfile.flush()
                time.sleep(0.1)

        do_GET = do_POST = do_PUT = do_DELETE = do_HEAD = do_PATCH = _serve

    return Handler


def bind_kept_port(server_class, host, port, port_file):
    """The server, bound. With a port file and no port asked for, the port it names is taken again
    (clients know a server by its address), another one only when that one is taken; the port
    bound is written back."""
    kept = 0
    if port_file and port == 0:
        try:
            with open(port_file) as f:
                kept = int(f.read().strip() or 0)
        except (OSError, ValueError):
            kept = 0
    httpd = None
    if kept:
        try:
            httpd = server_class((host, kept), None)
        except OSError:
            httpd = None
    if httpd is None:
        httpd = server_class((host, port), None)
    if port_file:
        os.makedirs(os.path.dirname(os.path.abspath(port_file)), exist_ok=True)
        tmp = port_file + ".tmp"
        with open(tmp, "w") as f:
            f.write("%d\n" % httpd.server_address[1])
        os.replace(tmp, port_file)
    return httpd


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--host", default="127.0.0.1")
    ap.add_argument("--port", type=int, default=0)
    ap.add_argument("--exit-on-stdin-eof", action="store_true")
    ap.add_argument("--port-file")
    a, rest = ap.parse_known_args()

    class Server(ThreadingHTTPServer):
        daemon_threads = True
        allow_reuse_address = True
        request_queue_size = 128

        def handle_error(self, request, client_address):
            # A client that hung up (a killed service) is not the server's fault.
            if isinstance(sys.exc_info()[1], (ConnectionResetError, BrokenPipeError)):
                return
            super().handle_error(request, client_address)

    httpd = bind_kept_port(Server, a.host, a.port, a.port_file)
    port = httpd.server_address[1]
    peer = Peer("http://%s:%d" % (a.host, port))
    register_core(peer)
    peer.args = rest
    peer.load_extensions(os.path.dirname(os.path.abspath(__file__)))
    if peer.args:
        ap.error("unrecognized arguments: " + " ".join(peer.args))
    for fn in peer.ready_hooks:
        fn()
    httpd.RequestHandlerClass = make_handler(peer)

    if a.exit_on_stdin_eof:
        def watch():
            try:
                while sys.stdin.read(4096):
                    pass
            finally:
                os._exit(0)
        threading.Thread(target=watch, daemon=True).start()

    print(port, flush=True)
    try:
        httpd.serve_forever(poll_interval=0.2)
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    main()
