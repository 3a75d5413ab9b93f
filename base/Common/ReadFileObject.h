#pragma once
// Cuts a local file into the system's 10 MiB blocks, names each block by its MD5 text and derives
// the file object id from the block names. One reader serves one file on one thread.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "base/Adapter/FileEx_Win.h"
#include "base/DB/PFileInfo.h"

class CReadFileObject {
public:
    // Told of every read: (block MD5 text, number of blocks read so far, block size). Returning
    // false ends the walk. At the end of the file it is called once more with size 0.
    typedef std::function<bool(const std::string& strMd5, int32_t nBlockNo, int32_t nSize)> ReadCallback;

    CReadFileObject();
    ~CReadFileObject();
    CReadFileObject(const CReadFileObject&) = delete;
    CReadFileObject& operator=(const CReadFileObject&) = delete;

    // Throws pbase::Err Err_File_NoExist for a missing path or a directory; false for an empty file
    // or when the open fails.
    bool Init(const std::string& strFilePath, const ReadCallback& fnCallback);
    // Reads block nIndex into the reader's buffer; *ppData points into it until the next read.
    int32_t ReadBlock(int32_t nIndex, const char** ppData);
    // Reads, records and reports the next block; 0 at the end or when the callback refuses.
    int32_t ReadNext(const char** ppData, std::string& strMd5);
    // ReadNext until it returns 0; passes a thread interruption point between blocks.
    void ReadAll();
    std::string GetFileObjectId();
    const pbase::BlockIdMap& GetBlockMap();
    int64_t GetFileSize() const { return m_llFileSize; }

private:
    int32_t m_nReadIndex = 0;
    std::unique_ptr<char[]> m_pBuff;
    pbase::HANDLE m_hFile = nullptr;
    int64_t m_llFileSize = 0;
    pbase::BlockIdMap m_mapBlk;
    std::string m_strFilePath;
    ReadCallback m_fnCallback;
};

namespace pbase {

using ::CReadFileObject;

// The file object id of a local file (empty for an empty file). Throws Err for a missing path.
std::string GetFileObjectId(const std::string& strFilePath);

}  // namespace pbase
