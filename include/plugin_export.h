// How a plug-in library (and Strell) marks what it exports. On Windows a
// module-definition file names the exports, so nothing is needed here.
#pragma once

#if defined(_WIN32)
#define PLUGIN_EXPORT extern "C"
#else
#define PLUGIN_EXPORT extern "C" __attribute__((visibility("default")))
#endif
