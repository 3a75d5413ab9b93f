// Block calls of CRemoteFile: block lists on the API service, blocks on the object service or
// the S3 bucket.
#include <glog/logging.h>

#include <algorithm>
#include <exception>
#include <map>
#include <string>

#include "base/Common/Common.h"
#include "base/Common/JsonNumber.h"
#include "base/Vendor/md5.h"
#include "psdk/sdk/S3Client.h"
#include "psdk/sdk/pfile.h"

namespace psdk {

namespace {

// The largest reply a block request takes: the bytes asked for, and room for an error reply
// whatever their number.
uint64_t BlockReplyCap(uint64_t llBytes) { return std::max<uint64_t>(llBytes, 64 * 1024); }

}  // namespace

using remote::FailResult;
using remote::FromReply;
using remote::IsHttpOK;

namespace {

// A failed object-service call: logged, and never "OK" whatever the sender derived from the reply.
Result BlockFail(const CHttpPkg& pkg, const HttpResult& res) {
    std::string strLine = pkg.GetMethod() + " " + pkg.GetPath() + " http code result " +
                          std::to_string(res.m_nHttpStatus) + " , pfs error code " + res.m_strCode + " " +
                          res.m_strMessage;
    LOG(ERROR) << strLine;
    return FailResult(res, strLine);
}

// A reply that carries the block's bytes: a transfer that broke off after the status line (or was
// stopped by its progress function) keeps its status but not the bytes.
bool IsBlockReply(const HttpResult& res) { return IsHttpOK(res) && res.m_strCode != CODE_NoConnectServer; }

Result SizeMismatch(const std::string& strBlock, uint64_t llExpected, size_t nReceived) {
    std::string strMsg = "Block " + strBlock + " size error, expected " + std::to_string(llExpected) + " received " +
                         std::to_string(nReceived);
    LOG(ERROR) << strMsg;
    return Result(CODE_Unknown, strMsg);
}

}  // namespace

Result CRemoteFile::GetBlockCluster(const std::string& strCluster, std::vector<BlockInfo>& vecBlocks) {
    if (strCluster.empty()) {
        LOG(ERROR) << "File block cluter can't is empty!";
        return Result(CODE_InvalidArgument);
    }
    CHttpPkg pkg(CHttpPkg::GET, "/BlockCluster");
    pkg.SetHeader("X-PFS-BlockCluster", strCluster);
    HttpResult res = remote::SendLogged(pkg);
    if (!IsHttpOK(res)) return FromReply(res);
    std::map<int32_t, std::string> mapNames;
    try {
        nlohmann::json data = res.GetDataJson();
        if (!data.is_null() && !data.is_array()) throw std::invalid_argument("data is not an array");
        for (const auto& item : data) {
            BlockInfo blk;
            blk.nBlkIndex = pbase::JsonNumberAt<int32_t>(item, "index");
            blk.strBlk = item.at("block").get<std::string>();
            blk.nBlkSize = pbase::JsonNumberAt<int32_t>(item, "size");
            vecBlocks.push_back(blk);
            mapNames[blk.nBlkIndex] = blk.strBlk;
        }
    } catch (const std::exception& e) {
        LOG(ERROR) << remote::ParseErrorLine(pkg, e, res);
        return Result(CODE_InvalidJson);
    }
    std::vector<std::string> vecNames;
    for (const auto& kv : mapNames) vecNames.push_back(kv.second);
    if (pbase::GetStringsMd5(vecNames) == strCluster) return Result(CODE_OK);
    LOG(ERROR) << "BlkCluter " << strCluster << " get all block name error, check error!"
               << "block count is " << mapNames.size();
    return Result(CODE_InvalidBlockCluster);
}

bool CRemoteFile::HeadBlockCluster(const std::string& strCluster) {
    if (strCluster.empty()) {
        LOG(ERROR) << "File block cluter can't is empty!";
        return false;
    }
    CHttpPkg pkg(CHttpPkg::HEAD, "/BlockCluster");
    pkg.SetHeader("X-PFS-BlockCluster", strCluster);
    return IsHttpOK(remote::Send(pkg));
}

Result CRemoteFile::PutBlock(const std::string& strBlock, const char* pData, uint64_t llLength, ProgressFunc f) {
    CS3Client* pS3 = SCS3Client::instance();
    if (pS3->IsEnabled()) {
        Result r(CODE_None);
        pS3->PutObject(r, strBlock, pData, llLength, f);
        return r;
    }
    CHttpPkg pkg(CHttpPkg::PUT, "/" + strBlock, "", pData, static_cast<size_t>(llLength));
    pkg.nTimeOut = 30;
    // The object service reads the block's MD5 (its name) and refuses a body that does not match.
    pkg.SetHeader("Content-MD5", strBlock);
    pkg.SetHost(OSS_HOST_MARKER);
    HttpResult res = remote::Send(pkg, std::move(f));
    if (IsHttpOK(res)) return FromReply(res);
    return BlockFail(pkg, res);
}

Result CRemoteFile::HeadBlock(const std::string& strBlock) {
    CS3Client* pS3 = SCS3Client::instance();
    if (pS3->IsEnabled()) {
        Result r(CODE_None);
        pS3->IsObjectExist(r, strBlock);
        return r;
    }
    if (strBlock.empty()) return Result(CODE_Unknown, "File block name can't is empty!");
    CHttpPkg pkg(CHttpPkg::HEAD, "/" + strBlock);
    pkg.SetHost(OSS_HOST_MARKER);
    HttpResult res = remote::Send(pkg);
    // Only a 2xx says the block is there and only a 404 that it is not: an uploader that took a
    // refused or failed HEAD for "exists" would skip the block and lose it.
    if (IsHttpOK(res)) return Result(CODE_OK);
    if (res.m_nHttpStatus == 404) return Result(CODE_BlockNotExist);
    return BlockFail(pkg, res);
}

Result CRemoteFile::GetBlock(const std::string& strContentName, const std::string& strBlock, std::string& strData,
                             ProgressFunc f, uint64_t llBlockSize) {
    CS3Client* pS3 = SCS3Client::instance();
    if (pS3->IsEnabled()) {
        Result r(CODE_None);
        std::string strOut;
        pS3->GetObject(r, strBlock, strOut, f);
        if (r.m_strCode == CODE_OK && llBlockSize != 0 && strOut.size() != llBlockSize)
            return SizeMismatch(strBlock, llBlockSize, strOut.size());
        if (r.m_strCode == CODE_OK) strData.swap(strOut);
        return r;
    }
    CHttpPkg pkg(CHttpPkg::GET, "/" + strBlock, strContentName);
    pkg.SetHost(OSS_HOST_MARKER);
    // A block is never larger than the largest block, nor than the size the caller knows.
    pkg.m_llMaxReply = BlockReplyCap(llBlockSize != 0 ? llBlockSize : META_DEFAULT_SIZE);
    HttpResult res = remote::Send(pkg, std::move(f));
    if (!IsBlockReply(res)) return BlockFail(pkg, res);
    if (llBlockSize != 0 && res.DataText().size() != llBlockSize)
        return SizeMismatch(strBlock, llBlockSize, res.DataText().size());
    strData = res.TakeDataText();
    return FromReply(res);
}

Result CRemoteFile::GetBlockRange(const std::string& strContentName, const std::string& strBlock, uint64_t llFrom,
                                  uint64_t llTo, std::string& strData, ProgressFunc f, uint64_t llBlockSize) {
    // The bytes a correct reply holds: [from, to) clamped to the block's end; to 0 means the end.
    // Without the block's length only an upper bound is known.
    bool bExact = llBlockSize != 0;
    uint64_t llEnd = bExact ? ((llTo == 0 || llTo > llBlockSize) ? llBlockSize : llTo) : llTo;
    uint64_t llExpected = llEnd > llFrom ? llEnd - llFrom : 0;
    auto checkSize = [&](size_t n) {
        if (bExact) return n == llExpected;
        return llTo == 0 || n <= llExpected;
    };

    CS3Client* pS3 = SCS3Client::instance();
    if (pS3->IsEnabled()) {
        Result r(CODE_None);
        std::string strOut;
        pS3->GetObjectRange(r, strBlock, llFrom, llTo, strOut, f);
        if (r.m_strCode == CODE_OK && llTo != 0 && !checkSize(strOut.size()))
            return SizeMismatch(strBlock, llExpected, strOut.size());
        if (r.m_strCode == CODE_OK) strData.swap(strOut);
        return r;
    }
    CHttpPkg pkg(CHttpPkg::GET, "/" + strBlock, strContentName);
    pkg.SetHeader("Range", std::to_string(llFrom) + "-" + std::to_string(llTo));
    pkg.SetHost(OSS_HOST_MARKER);
    // More than the range asked for is a faulty reply whatever it holds.
    pkg.m_llMaxReply = BlockReplyCap(bExact ? llExpected : (llTo != 0 && llTo > llFrom ? llTo - llFrom : META_DEFAULT_SIZE));
    HttpResult res = remote::Send(pkg, std::move(f));
    if (!IsBlockReply(res)) return BlockFail(pkg, res);
    if (!checkSize(res.DataText().size())) return SizeMismatch(strBlock, llExpected, res.DataText().size());
    strData = res.TakeDataText();
    return FromReply(res);
}

Result CRemoteFile::DeleteBlocks(const std::vector<std::string>& vecBlocks) {
    CS3Client* pS3 = SCS3Client::instance();
    if (pS3->IsEnabled()) {
        Result r(CODE_None);
        pS3->DeleteObjects(r, vecBlocks);
        return r;
    }
    // An empty list would be a DELETE of the service's root.
    if (vecBlocks.empty()) return Result(CODE_InvalidArgument, "Block list can't is empty!");
    CHttpPkg pkg(CHttpPkg::DELETE, "/" + pbase::JoinWithSeparator(vecBlocks, ";"));
    pkg.SetHost(OSS_HOST_MARKER);
    HttpResult res = remote::Send(pkg);
    if (IsHttpOK(res)) return FromReply(res);
    std::string strLine = "DeleteBlks  http code result " + std::to_string(res.m_nHttpStatus) + " , pfs error code " +
                          res.m_strCode + " " + res.m_strMessage;
    LOG(ERROR) << strLine;
    return FailResult(res, strLine);
}

}  // namespace psdk
