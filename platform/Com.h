// Component objects on a machine without COM: result codes, GUIDs, reference-counted interfaces as
// plain abstract classes, and the in-process server plumbing (module, class objects, aggregation).
//
// Contract: an interface pointer handed out by QueryInterface or a class object carries one
// reference; the receiver calls Release. QueryInterface for IID_IUnknown always gives the same
// pointer for one object. An object created with an outer unknown (aggregation) hands that outer
// its own inner unknown and sends every other AddRef, Release and QueryInterface to the outer. A
// module counts its live objects and locks; it may be unloaded when both are zero. Each class object
// is made on first request and lives as long as the module. HRESULT values are those of Windows.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace platform {

using HRESULT = int32_t;

constexpr HRESULT S_OK = 0;
constexpr HRESULT S_FALSE = 1;
constexpr HRESULT E_NOTIMPL = static_cast<HRESULT>(0x80004001);
constexpr HRESULT E_NOINTERFACE = static_cast<HRESULT>(0x80004002);
constexpr HRESULT E_POINTER = static_cast<HRESULT>(0x80004003);
constexpr HRESULT E_FAIL = static_cast<HRESULT>(0x80004005);
constexpr HRESULT E_UNEXPECTED = static_cast<HRESULT>(0x8000FFFF);
constexpr HRESULT E_ACCESSDENIED = static_cast<HRESULT>(0x80070005);
constexpr HRESULT E_OUTOFMEMORY = static_cast<HRESULT>(0x8007000E);
constexpr HRESULT E_INVALIDARG = static_cast<HRESULT>(0x80070057);
constexpr HRESULT CLASS_E_NOAGGREGATION = static_cast<HRESULT>(0x80040110);
constexpr HRESULT CLASS_E_CLASSNOTAVAILABLE = static_cast<HRESULT>(0x80040111);
constexpr HRESULT DV_E_FORMATETC = static_cast<HRESULT>(0x80040064);
constexpr HRESULT DISP_E_UNKNOWNNAME = static_cast<HRESULT>(0x80020006);
constexpr HRESULT DISP_E_MEMBERNOTFOUND = static_cast<HRESULT>(0x80020003);

constexpr bool SUCCEEDED(HRESULT hr) { return hr >= 0; }
constexpr bool FAILED(HRESULT hr) { return hr < 0; }
// The result for a failed system call's errno value (0 gives S_OK): E_ACCESSDENIED for EACCES and EPERM,
// E_OUTOFMEMORY, E_INVALIDARG, else E_FAIL.
HRESULT HResultFromErrno(int err);

struct GUID {
    uint32_t Data1;
    uint16_t Data2;
    uint16_t Data3;
    uint8_t Data4[8];
};
using IID = GUID;
using CLSID = GUID;

inline bool operator==(const GUID& a, const GUID& b) { return std::memcmp(&a, &b, sizeof(GUID)) == 0; }
inline bool operator!=(const GUID& a, const GUID& b) { return !(a == b); }

// "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}" (braces optional, either case).
bool ParseGuid(const std::string& text, GUID* out);
// The braced upper-case form.
std::string GuidText(const GUID& guid);

constexpr IID IID_IUnknown = {0x00000000, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
constexpr IID IID_IClassFactory = {0x00000001, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
constexpr IID IID_IDispatch = {0x00020400, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};

class IUnknown {
public:
    virtual HRESULT QueryInterface(const IID& iid, void** out) = 0;
    virtual uint32_t AddRef() = 0;
    virtual uint32_t Release() = 0;

protected:
    ~IUnknown() = default;
};

class IClassFactory : public IUnknown {
public:
    virtual HRESULT CreateInstance(IUnknown* outer, const IID& iid, void** out) = 0;
    virtual HRESULT LockServer(bool lock) = 0;

protected:
    ~IClassFactory() = default;
};

// Late-bound calls by name. The dual interfaces here add no methods, so no name is known.
class IDispatch : public IUnknown {
public:
    virtual HRESULT GetTypeInfoCount(uint32_t* count) = 0;
    virtual HRESULT GetIDsOfNames(const std::string& name, int32_t* dispId) = 0;
    virtual HRESULT Invoke(int32_t dispId) = 0;

protected:
    ~IDispatch() = default;
};

class ComModule;

// Creates an object of one class: (module, outer unknown or null, interface, out pointer).
using ComCreateFn = HRESULT (*)(ComModule&, IUnknown*, const IID&, void**);

struct ComClassEntry {
    CLSID clsid;
    ComCreateFn create;
};

class ComModule {
public:
    explicit ComModule(std::vector<ComClassEntry> classes);
    ~ComModule();
    ComModule(const ComModule&) = delete;
    ComModule& operator=(const ComModule&) = delete;

    // The module is up between Init and Term; class objects are handed out only then.
    void Init();
    void Term();
    bool Initialized() const { return m_initialized; }

    HRESULT GetClassObject(const CLSID& clsid, const IID& iid, void** out);
    // S_OK when no object lives and no lock is held, else S_FALSE.
    HRESULT CanUnloadNow() const;

    void Lock() { ++m_locks; }
    void Unlock() { --m_locks; }
    void ObjectCreated() { ++m_objects; }
    void ObjectDestroyed() { --m_objects; }
    long Locks() const { return m_locks; }
    long Objects() const { return m_objects; }

    // Registration for the current user only, rather than for the machine.
    void SetPerUser(bool perUser) { m_perUser = perUser; }
    bool PerUser() const { return m_perUser; }

private:
    class ClassObject;

    std::vector<ComClassEntry> m_classes;
    std::vector<std::unique_ptr<ClassObject>> m_objectsMade;  // by index of m_classes
    mutable std::mutex m_mutex;
    std::atomic<bool> m_initialized{false};
    std::atomic<long> m_locks{0};
    std::atomic<long> m_objects{0};
    std::atomic<bool> m_perUser{false};
};

// The IDispatch of a dual interface without methods of its own.
template <class Base>
class NoMethodsDispatch : public Base {
public:
    HRESULT GetTypeInfoCount(uint32_t* count) override {
        if (count == nullptr) return E_POINTER;
        *count = 0;
        return S_OK;
    }
    HRESULT GetIDsOfNames(const std::string&, int32_t* dispId) override {
        if (dispId != nullptr) *dispId = -1;
        return DISP_E_UNKNOWNNAME;
    }
    HRESULT Invoke(int32_t) override { return DISP_E_MEMBERNOTFOUND; }

protected:
    ~NoMethodsDispatch() = default;
};

// A COM object of class T. T derives from its interfaces and provides
//   void* FindInterface(const IID& iid)
// giving the interface pointer (without a reference) or null; IUnknown is handled here.
template <class T>
class ComObject final : public T {
public:
    static HRESULT Create(ComModule& module, IUnknown* outer, const IID& iid, void** out) {
        if (out == nullptr) return E_POINTER;
        *out = nullptr;
        if (outer != nullptr && iid != IID_IUnknown) return CLASS_E_NOAGGREGATION;
        ComObject* object = new ComObject(module, outer);
        if (outer != nullptr) {
            *out = static_cast<IUnknown*>(&object->m_inner);
            return S_OK;
        }
        HRESULT hr = object->m_inner.QueryInterface(iid, out);
        object->m_inner.Release();
        return hr;
    }

    HRESULT QueryInterface(const IID& iid, void** out) override {
        return m_outer != nullptr ? m_outer->QueryInterface(iid, out) : m_inner.QueryInterface(iid, out);
    }
    uint32_t AddRef() override { return m_outer != nullptr ? m_outer->AddRef() : m_inner.AddRef(); }
    uint32_t Release() override { return m_outer != nullptr ? m_outer->Release() : m_inner.Release(); }

private:
    // The object's own unknown: its identity, and what an outer object holds.
    class Inner final : public IUnknown {
    public:
        explicit Inner(ComObject* self) : m_self(self) {}
        HRESULT QueryInterface(const IID& iid, void** out) override {
            if (out == nullptr) return E_POINTER;
            if (iid == IID_IUnknown) {
                *out = static_cast<IUnknown*>(this);
                AddRef();
                return S_OK;
            }
            void* p = m_self->FindInterface(iid);
            *out = p;
            if (p == nullptr) return E_NOINTERFACE;
            m_self->AddRef();
            return S_OK;
        }
        uint32_t AddRef() override { return ++m_refs; }
        uint32_t Release() override {
            uint32_t left = --m_refs;
            if (left == 0) delete m_self;
            return left;
        }
        std::atomic<uint32_t> m_refs{1};

    private:
        ComObject* m_self;
    };

    ComObject(ComModule& module, IUnknown* outer) : m_module(module), m_outer(outer), m_inner(this) {
        m_module.ObjectCreated();
    }
    ~ComObject() { m_module.ObjectDestroyed(); }

    ComModule& m_module;
    IUnknown* m_outer;
    Inner m_inner;
};

}  // namespace platform
