#pragma once
// MD5 digests (computed by OpenSSL's EVP), their text forms and the 16-byte binary form.

#include <cstddef>
#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

typedef struct evp_md_ctx_st EVP_MD_CTX;

#define MD5_BLOB_LEN 16

// One digest per object: Digest/ToString may be called once; a second call is a programming error.
class MD5 {
public:
    MD5();
    MD5(const void* input, size_t length);
    explicit MD5(const std::string& str);
    explicit MD5(std::ifstream& in);
    ~MD5();
    MD5(const MD5&) = delete;
    MD5& operator=(const MD5&) = delete;

    void Update(const void* input, size_t length);
    void Update(const std::string& str);
    void Update(std::ifstream& in);
    const unsigned char* Digest();
    std::string ToString();
    void Reset();

private:
    EVP_MD_CTX* m_ctx;
    unsigned char m_digest[MD5_BLOB_LEN];
    bool bOver;
};

namespace pbase {

std::string GetBufferMd5(const void* pBuf, uint32_t nLen);
std::string GetStringMd5(const std::string& str);
std::string GetStringsMd5(const std::vector<std::string>& vecStr);
// First llSize bytes of the file (0: the whole file); empty text when it cannot be opened.
std::string GetFileMd5(const std::string& strPath, int64_t llSize = 0);
bool IsSameMd5(const std::string& strMd5A, const std::string& strMd5B);

// A digest as its 16 raw bytes; all zero means "no digest". Ordered like memcmp.
class CMd5Blob {
public:
    CMd5Blob();
    CMd5Blob(const void* pData, size_t nLen);
    explicit CMd5Blob(const std::string& strHex);

    void Set(const void* pData, size_t nLen);
    void Assign(const void* pData);
    const unsigned char* Get() const { return m_data; }
    void FromHex(const std::string& strHex);
    std::string ToHex() const;
    bool IsEmpty() const;

    bool operator<(const CMd5Blob& other) const;
    bool operator==(const CMd5Blob& other) const;
    bool operator!=(const CMd5Blob& other) const { return !(*this == other); }

private:
    unsigned char m_data[MD5_BLOB_LEN];
};

}  // namespace pbase
