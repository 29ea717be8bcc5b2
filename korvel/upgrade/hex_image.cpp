/*
 * Sets up a hex reader with a memory image, runs a load and collects what the reader says about a
 * failure. Create must succeed before Load or image() is used, since both go through its pointers;
 * Fault reports on the latest Load.
 */
#include "upgrade/hex_image.h"

#include "platform/file.h"
#include "upgrade/framework_error.h"

namespace korvel {

namespace {

template <typename Interface>
bool Make(IComManager* manager, REFCLSID clsid, REFIID iid, Interface** out, HRESULT& failure)
{
    const HRESULT hr = manager->CreateInstance(clsid, nullptr, 0, iid, reinterpret_cast<void**>(out));
    // Success without an object is a failure too, never a call through null.
    if (hr < 0 || *out == nullptr) {
        *out = nullptr;
        // May be a success code when no object came, so callers go by the returned bool, not by
        // the sign of `failure`.
        failure = hr;
        return false;
    }
    return true;
}

}  // namespace

HexImage::~HexImage()
{
    // Either pointer is null if Create stopped early; what it did make is released here.
    if (m_reader) m_reader->Release();
    if (m_image) m_image->Release();
}

bool HexImage::Create(IComManager* manager, HRESULT& failure)
{
    if (!Make(manager, CLSID_HexFileReader, IID_IHexFileReader, &m_reader, failure)) return false;
    if (!Make(manager, CLSID_MemoryImage, IID_IMemoryImage, &m_image, failure)) return false;
    const HRESULT attached = m_reader->AttachImage(m_image);
    if (attached < 0) {
        failure = attached;
        return false;
    }
    m_image->DefineRange(kImageBase, kImageSize, kImageFill);
    return true;
}

HRESULT HexImage::Load(const plat::PathString& fileName)
{
    BSTR name = SysAllocString(plat::WidenPath(fileName).c_str());
    if (name == nullptr) throw CMemoryException();
    m_loaded = m_reader->LoadFile(name);
    SysFreeString(name);
    return m_loaded;
}

HexLoadFault HexImage::Fault() const
{
    HexLoadFault fault;
    // This stays LoadFile's result: the code LastFault gives below goes into a local and is not
    // used.
    fault.code = m_loaded;
    IHexFileDiagnostics* diagnostics = nullptr;
    if (m_reader == nullptr ||
        m_reader->QueryInterface(IID_IHexFileDiagnostics, reinterpret_cast<void**>(&diagnostics)) != S_OK ||
        diagnostics == nullptr) {
        return fault;
    }
    char text[256] = {};
    HRESULT code = S_OK;
    diagnostics->LastFault(&code, &fault.line, text, sizeof text);
    diagnostics->Release();
    fault.text = text;
    // The numbers too, where the reader gives them: each language says them its own way.
    IHexFileFaultFacts* facts = nullptr;
    if (m_reader->QueryInterface(IID_IHexFileFaultFacts, reinterpret_cast<void**>(&facts)) == S_OK && facts) {
        // Cleared facts make HexFaultText fall back to the reader's text.
        if (facts->LastFaultFacts(&fault.facts) != S_OK) fault.facts = {};
        facts->Release();
    }
    return fault;
}

}  // namespace korvel
