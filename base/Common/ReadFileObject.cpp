/*
 * Walks a file from its first block to its last and builds the map of block names that the file
 * object id is made from. Init fixes the size and the handle, ReadNext reads through ReadBlock,
 * hashes the bytes and records them. GetFileObjectId and GetBlockMap start the walk themselves
 * while the map is empty; once a block is recorded they use the map as it stands, so a walk begun
 * with ReadNext has to be finished first.
 */
#include "base/Common/ReadFileObject.h"

#include <algorithm>
#include <string>

#include <glog/logging.h>
#include <boost/filesystem.hpp>
#include <boost/thread/thread.hpp>

#include "base/Common/Err.h"
#include "base/Vendor/md5.h"

CReadFileObject::CReadFileObject() : m_pBuff(new char[pbase::META_DEFAULT_SIZE]) {}

CReadFileObject::~CReadFileObject() {
    if (m_hFile) {
        pbase::fclose(m_hFile);
        m_hFile = nullptr;
    }
}

bool CReadFileObject::Init(const std::string& strFilePath, const ReadCallback& fnCallback) {
    m_fnCallback = fnCallback;
    m_strFilePath = strFilePath;
    if (!boost::filesystem::exists(strFilePath)) {
        throw pbase::Err(pbase::Err_File_NoExist, strFilePath + " not exist!");
    }
    if (boost::filesystem::is_directory(strFilePath)) {
        throw pbase::Err(pbase::Err_File_NoExist, strFilePath + " is directory , but it try read tuple!");
    }
    m_llFileSize = static_cast<int64_t>(boost::filesystem::file_size(strFilePath));
    if (m_llFileSize == 0) {
        LOG(WARNING) << strFilePath << " size is 0 , Can't read tuple!";
        return false;
    }
    return pbase::fopen_s(&m_hFile, strFilePath, "rb");
}

int32_t CReadFileObject::ReadBlock(int32_t nIndex, const char** ppData) {
    // Tested before the handle: an empty file was never opened, and it reads as an immediate end
    // instead of an error.
    if (m_llFileSize == 0) {
        return 0;
    }
    if (!m_hFile) {
        throw pbase::Err(pbase::Err_Unknow, m_strFilePath + " open failed, Can't read and m_hFile is NULL");
    }
    // Widened before multiplying: block 205 begins at byte 2,149,580,800, past the range of 32
    // bits.
    const int64_t llOffset = static_cast<int64_t>(nIndex) * pbase::META_DEFAULT_SIZE;
    // An offset equal to the size goes on: in a 20 MiB file block 2 expects 0 bytes, and reading 0
    // is the normal end.
    if (m_llFileSize < llOffset) {
        return 0;
    }
    pbase::fseek(m_hFile, llOffset);
    const uint32_t nRead = pbase::fread_s(m_pBuff.get(), pbase::META_DEFAULT_SIZE, m_hFile);
    // Less than the file held at Init is a read error or a file cut short meanwhile; passing it on as
    // the end would name the file by blocks it does not have.
    const int64_t llExpected = std::min<int64_t>(pbase::META_DEFAULT_SIZE, m_llFileSize - llOffset);
    if (static_cast<int64_t>(nRead) < llExpected) {
        throw pbase::Err(pbase::Err_Unknow, m_strFilePath + " read block " + std::to_string(nIndex) + " failed, got " +
                                                std::to_string(nRead) + " of " + std::to_string(llExpected) + " bytes");
    }
    if (nRead > 0 && ppData) {
        *ppData = m_pBuff.get();
    }
    return static_cast<int32_t>(nRead);
}

int32_t CReadFileObject::ReadNext(const char** ppData, std::string& strMd5) {
    const int32_t n = ReadBlock(m_nReadIndex, ppData);
    if (n > 0) {
        strMd5 = pbase::GetBufferMd5(m_pBuff.get(), static_cast<uint32_t>(n));
        // Blocks are recorded from 0, but the callback sees the raised index: the first block is
        // stored under 0 and reported as 1.
        m_mapBlk[m_nReadIndex] = std::make_pair(strMd5, n);
        ++m_nReadIndex;
    }
    // A refusal comes after the block was recorded, so the block stays in the map. At the end of
    // the file strMd5 still holds what the caller passed in.
    if (m_fnCallback && !m_fnCallback(strMd5, m_nReadIndex, n)) {
        return 0;
    }
    return n;
}

void CReadFileObject::ReadAll() {
    std::string strMd5;
    const char* pData = nullptr;
    while (ReadNext(&pData, strMd5) > 0) {
        boost::this_thread::interruption_point();
    }
}

std::string CReadFileObject::GetFileObjectId() {
    if (m_mapBlk.empty()) {
        ReadAll();
    }
    return pbase::MakeClusterId(m_mapBlk);
}

const pbase::BlockIdMap& CReadFileObject::GetBlockMap() {
    if (m_mapBlk.empty()) {
        ReadAll();
    }
    return m_mapBlk;
}

namespace pbase {

std::string GetFileObjectId(const std::string& strFilePath) {
    CReadFileObject reader;
    // The result of Init can be ignored here: an empty file gives no blocks, and an open that left
    // no handle makes ReadBlock throw.
    reader.Init(strFilePath, [](const std::string&, int32_t, int32_t) { return true; });
    return reader.GetFileObjectId();
}

}  // namespace pbase
