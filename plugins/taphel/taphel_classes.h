// The classes a Taphel build serves. The transport differs per build: the
// shipped library, and the test library whose transport is the simulated device.
#pragma once

#include "comtypes.h"

namespace taphel {

using Creator = HRESULT (*)(REFIID riid, void** ppv);

// The transport's creator in this build; null when it has none.
Creator TransportCreator();

}  // namespace taphel
