/*
 * Creates objects by class id from plug-in libraries. At attach the fixed table becomes one module
 * entry per row, with paths in the manager's own directory; no library is loaded yet.
 * CreateInstance asks GetClassObject for a factory, and that finds the entry, loads its library,
 * resolves the exports and passes the request on. Attach must therefore come before the first
 * request, and the order of the rows counts, since index 0 also serves unknown ids.
 */
#include "com_manager.h"

#include <new>

// Several rows name the same library, yet each becomes an entry with its own handle and export
// pointers, loaded when one of its ids is first requested.
const ClassTableRow kClassTable[8] = {
    {GUID_NULL, PLAT_LIBRARY("Taphel")},
    {{0x6F17EA07, 0xD4F4, 0x497D, {0x9E, 0x7A, 0x11, 0x3B, 0x9D, 0xBE, 0xF5, 0x0D}}, PLAT_LIBRARY("Taphel")},
    {{0xDF9AF133, 0x29D3, 0x48AC, {0x98, 0x83, 0xBC, 0xE6, 0x14, 0xF3, 0x0F, 0x73}}, PLAT_LIBRARY("Taphel")},
    {CLSID_PacketTransport, PLAT_LIBRARY("Taphel")},
    {{0x98858A0F, 0xD98C, 0x46F5, {0xAD, 0x81, 0xD8, 0x7F, 0x80, 0xCB, 0x21, 0x59}}, PLAT_LIBRARY("Taphel")},
    {{0x8C84052D, 0x449A, 0x48B5, {0x8A, 0x17, 0x43, 0x37, 0xC5, 0x73, 0xF4, 0x8D}}, PLAT_LIBRARY("Taphel")},
    {{0x00000000, 0xD4F4, 0x497D, {0x9E, 0x7A, 0x11, 0x3B, 0x9D, 0xBE, 0x00, 0x01}}, PLAT_LIBRARY("Taphel")},
    {{0x00000000, 0xD4F4, 0x497D, {0x9E, 0x7A, 0x11, 0x3B, 0x9D, 0xBE, 0xF5, 0x0D}}, PLAT_LIBRARY("Brisken")},
};

CComManager::~CComManager() = default;

// ppv must not be null: it is written on both paths, and set to null for an unknown interface.
HRESULT CComManager::QueryInterface(REFIID riid, void** ppv)
{
    if (IsEqualGUID(riid, IID_IUnknown) || IsEqualGUID(riid, IID_IComManager)) {
        *ppv = static_cast<IComManager*>(this);
        AddRef();
        return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
}

// The manager lives exactly as long as the library: no count is kept.
ULONG CComManager::AddRef() { return 2; }
// Not zero, so a caller that checks the result does not take the manager for destroyed.
ULONG CComManager::Release() { return 1; }

HRESULT CComManager::Initialize(void*) { return S_OK; }
HRESULT CComManager::InitializeEx(void*, std::uintptr_t) { return E_NOTIMPL; }
// Unloads nothing: the entries and their libraries stay usable afterwards.
HRESULT CComManager::Uninitialize() { return S_OK; }

HRESULT CComManager::CreateInstanceEx(std::uintptr_t, std::uintptr_t, std::uintptr_t, std::uintptr_t, std::uintptr_t,
                                      std::uintptr_t)
{
    return E_NOTIMPL;
}

void CComManager::OnProcessAttach(const plat::PathString& ownPath)
{
    // Must come before RegisterClasses, which puts the directory directly in front of each file
    // name. No separator is added, so the directory has to end with one.
    m_moduleDirectory = plat::DirectoryOf(ownPath);
    RegisterClasses();
}

void CComManager::OnProcessDetach() { Uninitialize(); }

void CComManager::RegisterClasses()
{
    for (const auto& row : kClassTable) AddModule(row.clsid, m_moduleDirectory + row.moduleFile);
}

void CComManager::AddModule(REFCLSID clsid, const plat::PathString& path)
{
    // Runs inside the library's load notification: nothing may escape it.
    try {
        auto module = std::make_unique<CXxxComModule>();
        module->m_clsid = clsid;
        module->m_path = path;
        m_modules.push_back(std::move(module));
    } catch (const std::bad_alloc&) {
    }
}

// Returns 0 both for a match in the first entry and for no match: the last row's id gives 7, an
// unlisted id 0.
std::size_t CComManager::FindModule(REFCLSID clsid) const
{
    for (std::size_t i = 0; i < m_modules.size(); ++i) {
        if (m_modules[i] && IsEqualGUID(m_modules[i]->m_clsid, clsid)) return i;
    }
    return 0;
}

HRESULT CComManager::GetClassObject(REFCLSID clsid, DWORD, void*, REFIID riid, void** ppv)
{
    const std::size_t index = FindModule(clsid);
    // Catches the empty list, where FindModule's 0 is not a valid index.
    if (index >= m_modules.size() || !m_modules[index]) return REGDB_E_CLASSNOTREG;
    CXxxComModule& module = *m_modules[index];
    // Load must come first, as ResolveExports needs the handle. If an export is missing the
    // library is freed, and the next request loads it again.
    if (!module.Load()) return CO_E_DLLNOTFOUND;
    if (!module.ResolveExports()) return CO_E_ERRORINDLL;
    // The requested class id goes on, also when the fallback row was chosen.
    return module.m_pfnDllGetClassObject(clsid, riid, ppv);
}

HRESULT CComManager::CreateInstance(REFCLSID clsid, IUnknown* outer, DWORD, REFIID riid, void** ppv)
{
    IClassFactory* factory = nullptr;
    const HRESULT hr = GetClassObject(clsid, 0, nullptr, IID_IClassFactory, reinterpret_cast<void**>(&factory));
    // Any code but S_OK is passed on as it is, other success codes included.
    if (hr != S_OK) return hr;
    // A library that claims success without a factory is broken, not a reason to crash.
    if (factory == nullptr) return CO_E_ERRORINDLL;
    const HRESULT created = factory->CreateInstance(outer, riid, ppv);
    // The factory reference is given back whether or not the object was created.
    factory->Release();
    return created;
}
