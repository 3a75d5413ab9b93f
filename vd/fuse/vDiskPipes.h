// The service's side of the pipes the file-manager extensions use.
//
// RPC pipe "veltoservice-rpc": one UTF-8 JSON request {"MethodName", "Param"} of at most 0x40000
// bytes, one compact JSON reply {"code", "message", "data"} with keys in ascending order. A
// request that is not well formed gets code "InvalidArgument" and the pipe keeps serving.
//
// Status pipes "veltoexplorerfilesyncstatus-<kind>" (add, error, lock, meta, synced, syncing):
// a local path in UTF-16LE of at most 1040 bytes in, the node's status as a 4-byte little-endian
// integer out (the share status on "-lock", the sync status on the others); no answer at all for
// a path off the drive or unknown to it.
//
// Both are served over local pipes of the user (socket mode 0600, peer uid checked).
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "platform/LocalPipe.h"
#include "psdk/sdk/HttpPkg.h"

extern const char* const kRpcPipeName;
extern const char* const kStatusPipePrefix;
// The request caps of the two kinds of pipe.
constexpr size_t kRpcRequestMax = 0x40000;
constexpr size_t kStatusRequestMax = 1040;

// {"code", "data" (the result's data parsed, null when empty or not JSON), "message"}.
nlohmann::json MakeResultJson(const psdk::HttpResult& result);
// The options every pipe of the service is created with; the socket's mode and the peer check
// come with the pipe itself.
platform::LocalPipeServer::Options MakePipeSecurity(size_t nMaxRequest);

// The servers (not started).
std::unique_ptr<platform::LocalPipeServer> RpcPipeServer();
std::unique_ptr<platform::LocalPipeServer> StatusPipeServer(const std::string& strPipeName);

// One RPC request to its reply text; *pMethod (when given) gets the method name, "" when there is none.
std::string HandleRpcRequest(const std::string& strRequest, std::string* pMethod = nullptr);
// One status question; false when it gets no answer. *pDiskPath (when given) gets the path on the
// drive the question resolved to, "" when it resolved to none.
bool HandleStatusRequest(const std::string& strPipeName, const std::string& strRequest, std::string& strAnswer,
                         std::string* pDiskPath = nullptr);

// The methods: the parsed request to the reply object.
nlohmann::json OnRpc_IsVdPath(const nlohmann::json& request);
nlohmann::json OnRpc_GetSvrUrl(const nlohmann::json& request);
nlohmann::json OnRpc_GetSvrToken(const nlohmann::json& request);
nlohmann::json OnRpc_GetFileInfo(const nlohmann::json& request);
nlohmann::json OnRpc_GetModulePath(const nlohmann::json& request);
nlohmann::json OnRpc_Lock(const nlohmann::json& request);
nlohmann::json OnRpc_Unlock(const nlohmann::json& request);
nlohmann::json OnRpc_GetUserInfo(const nlohmann::json& request);
nlohmann::json OnRpc_IsOnline(const nlohmann::json& request);
nlohmann::json OnRpc_ResyncFileList(const nlohmann::json& request);
nlohmann::json OnRpc_UploadFile(const nlohmann::json& request);
nlohmann::json OnRpc_MoveGuard(const nlohmann::json& request);
