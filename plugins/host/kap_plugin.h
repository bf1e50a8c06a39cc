// What every plug-in includes: the host interface, the entry-point
// declarations and the release code the plug-ins are built for.
#pragma once

#include "kap_host.h"

#ifndef KAP_HOST_API_RELEASE
#error "KAP_HOST_API_RELEASE must come from the build (one setting for every plug-in)"
#endif

// The host looks both entry points up by these names; do not rename them.
KAP_PLUGIN_EXPORT void kapFunction(int outputCount, zxArray* outputs[], int inputCount, const zxArray* inputs[]);
KAP_PLUGIN_EXPORT void kapfilerequiredapiversion(int32_t* release, int32_t* flags);

// Defines kapfilerequiredapiversion with the build's release code.
#define KAP_DEFINE_REQUIRED_API_VERSION()                                                                              \
    KAP_PLUGIN_EXPORT void kapfilerequiredapiversion(int32_t* release, int32_t* flags)                                 \
    {                                                                                                                  \
        *release = KAP_HOST_API_RELEASE;                                                                               \
        *flags = KAP_REQUIRED_API_FLAGS;                                                                               \
    }
