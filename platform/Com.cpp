/*
 * Supplies the COM basics the platform lacks: error mapping, GUID text in both directions, and a
 * module that hands out class objects. GetClassObject looks a class up in the module's table,
 * makes its class object on first request and keeps it; CreateInstance on that object calls the
 * table's create function. References held outside and LockServer calls feed the module's lock
 * count, which CanUnloadNow reads along with the object count.
 */
#include "platform/Com.h"

#include <cerrno>
#include <cstdio>

namespace platform {
namespace {

int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

HRESULT HResultFromErrno(int err) {
    switch (err) {
        case 0:
            return S_OK;
        case EACCES:
        case EPERM:
            return E_ACCESSDENIED;
        case ENOMEM:
            return E_OUTOFMEMORY;
        case EINVAL:
            return E_INVALIDARG;
        default:
            return E_FAIL;
    }
}

bool ParseGuid(const std::string& text, GUID* out) {
    std::string s = text;
    // 38 characters are the 36 of the plain form plus two braces.
    if (s.size() == 38 && s.front() == '{' && s.back() == '}') s = s.substr(1, 36);
    if (s.size() != 36 || s[8] != '-' || s[13] != '-' || s[18] != '-' || s[23] != '-') return false;
    uint8_t bytes[16];
    size_t n = 0;
    for (size_t i = 0; i < s.size() && n < 16; ++i) {
        // The four fixed hyphens are skipped between pairs. One inside a pair fails as a digit,
        // and extra ones between pairs leave fewer than 16 bytes, which the check after the loop
        // refuses.
        if (s[i] == '-') continue;
        int hi = HexDigit(s[i]);
        int lo = i + 1 < s.size() ? HexDigit(s[i + 1]) : -1;
        if (hi < 0 || lo < 0) return false;
        bytes[n++] = static_cast<uint8_t>(hi * 16 + lo);
        ++i;
    }
    if (n != 16) return false;
    GUID g;
    // The text puts the highest byte first, so "00112233" becomes 0x00112233 whatever the
    // machine's byte order. `out` is written only when the whole text was valid.
    g.Data1 = (uint32_t(bytes[0]) << 24) | (uint32_t(bytes[1]) << 16) | (uint32_t(bytes[2]) << 8) | bytes[3];
    g.Data2 = static_cast<uint16_t>((bytes[4] << 8) | bytes[5]);
    g.Data3 = static_cast<uint16_t>((bytes[6] << 8) | bytes[7]);
    std::memcpy(g.Data4, bytes + 8, 8);
    *out = g;
    return true;
}

std::string GuidText(const GUID& g) {
    // The text takes 38 characters and a terminator.
    char buf[40];
    std::snprintf(buf, sizeof(buf), "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", g.Data1, g.Data2, g.Data3,
                  g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7]);
    return buf;
}

// A class object: lives as long as the module; a reference held outside keeps the module locked.
class ComModule::ClassObject final : public IClassFactory {
public:
    ClassObject(ComModule& module, ComCreateFn create) : m_module(module), m_create(create) {}

    HRESULT QueryInterface(const IID& iid, void** out) override {
        if (out == nullptr) return E_POINTER;
        if (iid == IID_IUnknown || iid == IID_IClassFactory) {
            *out = static_cast<IClassFactory*>(this);
            AddRef();
            return S_OK;
        }
        *out = nullptr;
        return E_NOINTERFACE;
    }
    uint32_t AddRef() override {
        uint32_t n = ++m_refs;
        // The count starts at 1 for the module itself, so going from 1 to 2 marks the first
        // outside reference and locks once; going from 2 to 3 changes nothing. Release mirrors
        // this at 1 and does not delete the object.
        if (n == 2) m_module.Lock();
        return n;
    }
    uint32_t Release() override {
        uint32_t n = --m_refs;
        if (n == 1) m_module.Unlock();
        return n;
    }
    HRESULT CreateInstance(IUnknown* outer, const IID& iid, void** out) override {
        return m_create(m_module, outer, iid, out);
    }
    HRESULT LockServer(bool lock) override {
        if (lock) {
            m_module.Lock();
        } else {
            m_module.Unlock();
        }
        return S_OK;
    }

private:
    ComModule& m_module;
    ComCreateFn m_create;
    std::atomic<uint32_t> m_refs{1};  // the module's own reference
};

ComModule::ComModule(std::vector<ComClassEntry> classes) : m_classes(std::move(classes)) {
    // One empty slot per class, at the same index as its table entry.
    m_objectsMade.resize(m_classes.size());
}

// Defined after the body of ClassObject, so that its complete type is known where m_objectsMade is
// destroyed.
ComModule::~ComModule() = default;

void ComModule::Init() { m_initialized = true; }

void ComModule::Term() {
    std::lock_guard<std::mutex> lock(m_mutex);
    // Only new requests are refused from here on; class objects already made stay until the module
    // is destroyed.
    m_initialized = false;
}

HRESULT ComModule::GetClassObject(const CLSID& clsid, const IID& iid, void** out) {
    if (out == nullptr) return E_POINTER;
    *out = nullptr;
    // Held through lookup and creation, so two threads cannot make the same class object twice.
    // QueryInterface below may call Lock on the module, so Lock must not take this mutex.
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_initialized) return E_UNEXPECTED;
    for (size_t i = 0; i < m_classes.size(); ++i) {
        if (m_classes[i].clsid != clsid) continue;
        if (!m_objectsMade[i]) m_objectsMade[i].reset(new ClassObject(*this, m_classes[i].create));
        return m_objectsMade[i]->QueryInterface(iid, out);
    }
    return CLASS_E_CLASSNOTAVAILABLE;
}

HRESULT ComModule::CanUnloadNow() const { return m_locks == 0 && m_objects == 0 ? S_OK : S_FALSE; }

}  // namespace platform
