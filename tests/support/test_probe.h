// What the test plug-ins hand out, so a test can see which library served a
// request and which class id that library was asked for.
#pragma once

#include "comtypes.h"

// {2B0C5E8A-7C1F-4F0E-9D55-3A6B1E0C7F01}
inline constexpr IID IID_ITestProbe = {0x2B0C5E8A, 0x7C1F, 0x4F0E, {0x9D, 0x55, 0x3A, 0x6B, 0x1E, 0x0C, 0x7F, 0x01}};

struct ITestProbe : IUnknown {
    // "taphel" or "brisken": which build of the test plug-in served the request.
    virtual const char* STDMETHODCALLTYPE ModuleTag() = 0;
    // The class id the library's DllGetClassObject received.
    virtual HRESULT STDMETHODCALLTYPE RequestedClass(CLSID* clsid) = 0;
};

// Class ids the test plug-in treats specially; every other id gets a probe.
// DllGetClassObject fails with CLASS_E_CLASSNOTAVAILABLE.
inline constexpr CLSID CLSID_TestNoClassObject = {
    0x2B0C5E8A, 0x7C1F, 0x4F0E, {0x9D, 0x55, 0x3A, 0x6B, 0x1E, 0x0C, 0x7F, 0x10}};
// DllGetClassObject hands out its factory but answers S_FALSE.
inline constexpr CLSID CLSID_TestPositiveClassObject = {
    0x2B0C5E8A, 0x7C1F, 0x4F0E, {0x9D, 0x55, 0x3A, 0x6B, 0x1E, 0x0C, 0x7F, 0x11}};
// The factory's CreateInstance fails with E_OUTOFMEMORY.
inline constexpr CLSID CLSID_TestFactoryFails = {
    0x2B0C5E8A, 0x7C1F, 0x4F0E, {0x9D, 0x55, 0x3A, 0x6B, 0x1E, 0x0C, 0x7F, 0x12}};

// Extra exports of the test plug-in, for looking at its factory.
using PFN_TestPlugin_FactoryCalls = int (*)();  // CreateInstance calls so far
using PFN_TestPlugin_FactoryRefs = int (*)();   // references the factory holds beyond its own
