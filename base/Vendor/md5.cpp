/*
 * Computes MD5 digests of buffers, strings, streams and files through an OpenSSL EVP context, and
 * keeps a digest as 16 raw bytes. An MD5 object is initialised on construction, takes any number
 * of updates and is finished once by Digest or ToString; Reset starts it again. The free functions
 * each use an object of their own, so they share only the algorithm fetched on first use.
 */
#include "base/Vendor/md5.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include <glog/logging.h>
#include <boost/algorithm/string/case_conv.hpp>
#include <boost/filesystem.hpp>

#include "base/Adapter/FileEx_Win.h"
#include "base/Common/Common.h"

namespace {

// Fetched once: an implicit fetch on every init costs more than digesting a small block.
const EVP_MD* Md5Algorithm() {
    // Falls back to EVP_md5() when the fetch finds nothing. The initialiser runs once even if
    // several threads arrive together, and the result is kept for the life of the process, so it
    // is not freed.
    static const EVP_MD* s_md = [] {
        const EVP_MD* md = EVP_MD_fetch(nullptr, "MD5", nullptr);
        return md ? md : EVP_md5();
    }();
    return s_md;
}

const size_t kStreamPiece = 1024;
const uint32_t kFileChunk = 0x80000;  // 512 KiB

}  // namespace

MD5::MD5() : m_ctx(EVP_MD_CTX_new()), m_digest{}, bOver(false) {
    CHECK(m_ctx != nullptr);
    Reset();
}

MD5::MD5(const void* input, size_t length) : MD5() { Update(input, length); }

MD5::MD5(const std::string& str) : MD5() { Update(str); }

MD5::MD5(std::ifstream& in) : MD5() { Update(in); }

MD5::~MD5() { EVP_MD_CTX_free(m_ctx); }

void MD5::Reset() {
    // Initialising the same context again drops everything fed in so far. Clearing bOver below
    // lets Digest pass its check once more.
    CHECK(EVP_DigestInit_ex(m_ctx, Md5Algorithm(), nullptr) == 1);
    memset(m_digest, 0, sizeof(m_digest));
    bOver = false;
}

void MD5::Update(const void* input, size_t length) {
    // Empty input leaves the digest unchanged, so a null pointer is accepted with length 0.
    if (length > 0) {
        CHECK(EVP_DigestUpdate(m_ctx, input, length) == 1);
    }
}

void MD5::Update(const std::string& str) { Update(str.data(), str.size()); }

void MD5::Update(std::ifstream& in) {
    if (!in) {
        return;
    }
    char buffer[kStreamPiece];
    while (!in.eof()) {
        // The last read usually comes up short and sets the fail bit, so the byte count decides
        // and not the stream state: 2500 bytes arrive as 1024, 1024 and 452.
        in.read(buffer, kStreamPiece);
        std::streamsize n = in.gcount();
        if (n > 0) {
            Update(buffer, static_cast<size_t>(n));
        }
        if (n <= 0 && !in.eof()) {
            break;  // a read error that is not the end: stop rather than spin
        }
    }
    // The caller's stream is closed once it has been read; one that was already in a failed state
    // returned earlier and is left as it was.
    in.close();
}

// The pointer refers to a member: it is valid only while the object lives, and Reset zeroes the
// bytes behind it.
const unsigned char* MD5::Digest() {
    // The digest is handed out once (until Reset), so the running state can be finished in place.
    CHECK(!bOver);
    unsigned int n = 0;
    CHECK(EVP_DigestFinal_ex(m_ctx, m_digest, &n) == 1);
    bOver = true;
    return m_digest;
}

std::string MD5::ToString() {
    const unsigned char* digest = Digest();
    return pbase::HexEncode(digest, MD5_BLOB_LEN);
}

namespace pbase {

std::string GetBufferMd5(const void* pBuf, uint32_t nLen) { return MD5(pBuf, nLen).ToString(); }

std::string GetStringMd5(const std::string& str) { return MD5(str).ToString(); }

// The strings are joined without a separator, so {"ab", "c"} and {"a", "bc"} give the same digest.
// Their order matters, which is why MakeClusterId passes block ids in index order.
std::string GetStringsMd5(const std::vector<std::string>& vecStr) {
    MD5 md5;
    for (const auto& s : vecStr) {
        md5.Update(s);
    }
    return md5.ToString();
}

std::string GetFileMd5(const std::string& strPath, int64_t llSize) {
    HANDLE inFile = nullptr;
    if (!pbase::fopen_s(&inFile, strPath.c_str(), "rb")) {
        LOG(ERROR) << strPath << " Open Faild!";
        return std::string();
    }

    int64_t llTotal = llSize;
    if (llTotal == 0) {
        boost::system::error_code ec;
        llTotal = static_cast<int64_t>(boost::filesystem::file_size(boost::filesystem::path(strPath), ec));
        if (ec) {
            // Not a regular file (a folder opens too): it has no digest, not that of nothing.
            pbase::fclose(inFile);
            LOG(ERROR) << strPath << " Read Faild!";
            return std::string();
        }
    }

    MD5 md5;
    std::unique_ptr<char[]> buffer(new char[kFileChunk]);
    bool bReadFailed = false;
    for (int64_t llLeft = llTotal; llLeft > 0;) {
        // A file of 1200000 bytes is read as 524288, 524288 and 151424, so memory use does not
        // grow with the file.
        const uint32_t nWant = static_cast<uint32_t>(std::min<int64_t>(llLeft, kFileChunk));
        const uint32_t nRead = pbase::fread_s(buffer.get(), nWant, inFile);
        md5.Update(buffer.get(), nRead);
        llLeft -= nRead;
        // A short read that ends at the file's end is not an error, so an llSize beyond the file's
        // length gives the digest of the whole file.
        if (nRead < nWant) {
            // Short of the end it is a read error: reading on would digest the file with a hole in it.
            bReadFailed = pbase::ftell(inFile) < pbase::GetFileSizeByHandle(inFile);
            break;
        }
    }

    if (!pbase::fclose(inFile)) {
        LOG(ERROR) << "condition pbase::fclose(inFile) is FALSE";
    }
    if (bReadFailed) {
        LOG(ERROR) << strPath << " Read Faild!";
        return std::string();
    }
    return md5.ToString();
}

// Hex digits may differ in case between sources. Two empty texts count as the same, and GetFileMd5
// returns empty text on failure.
bool IsSameMd5(const std::string& strMd5A, const std::string& strMd5B) {
    return boost::algorithm::to_upper_copy(strMd5A) == boost::algorithm::to_upper_copy(strMd5B);
}

CMd5Blob::CMd5Blob() { memset(m_data, 0, sizeof(m_data)); }

CMd5Blob::CMd5Blob(const void* pData, size_t nLen) : CMd5Blob() { Set(pData, nLen); }

CMd5Blob::CMd5Blob(const std::string& strHex) : CMd5Blob() { FromHex(strHex); }

void CMd5Blob::Set(const void* pData, size_t nLen) {
    // Input of another length, or null, leaves the current value in place; in the constructor that
    // value is all zero.
    if (nLen == MD5_BLOB_LEN && pData != nullptr) {
        memcpy(m_data, pData, MD5_BLOB_LEN);
    }
}

// Does no check: pData must point to at least 16 readable bytes.
void CMd5Blob::Assign(const void* pData) { memcpy(m_data, pData, MD5_BLOB_LEN); }

void CMd5Blob::FromHex(const std::string& strHex) {
    // Cleared first, so text that is not 32 characters long leaves "no digest" and not the
    // previous value, unlike Set.
    memset(m_data, 0, sizeof(m_data));
    if (strHex.size() == MD5_BLOB_LEN * 2) {
        pbase::HexDecode(strHex, m_data);
    }
}

std::string CMd5Blob::ToHex() const { return pbase::HexEncode(m_data, MD5_BLOB_LEN); }

bool CMd5Blob::IsEmpty() const {
    return std::all_of(m_data, m_data + MD5_BLOB_LEN, [](unsigned char c) { return c == 0; });
}

bool CMd5Blob::operator<(const CMd5Blob& other) const { return memcmp(m_data, other.m_data, MD5_BLOB_LEN) < 0; }

bool CMd5Blob::operator==(const CMd5Blob& other) const { return memcmp(m_data, other.m_data, MD5_BLOB_LEN) == 0; }

}  // namespace pbase
