// The classes a Taphel build serves. The transport differs per build: USB in
// the shipped library, the in-process device model in the test library.
#pragma once

#include "comtypes.h"

namespace taphel {

using Creator = HRESULT (*)(REFIID riid, void** ppv);

// The transport's creator in this build; null when it has none.
Creator TransportCreator();

}  // namespace taphel
