// A Taphel without a transport: its class answers "class not available".
#include "taphel_classes.h"

taphel::Creator taphel::TransportCreator() { return nullptr; }
