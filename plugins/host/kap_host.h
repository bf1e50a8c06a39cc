/*
 * The numeric host's plug-in interface: the opaque array handle, its class
 * IDs, the array operations a plug-in may call, and the two entry points a
 * plug-in exports.
 *
 * Arrays are column-major. A dimension vector always holds at least three
 * entries (missing trailing dimensions read as 1), so a plug-in may read the
 * first three without asking how many there are.
 *
 * Arrays handed to kapFunction in `inputs` belong to the host and are only
 * read. Arrays a plug-in creates (zxCreateDoubleMatrix, zxDuplicateArray)
 * belong to the host from creation on; the plug-in never frees them.
 */
#ifndef KAP_HOST_H
#define KAP_HOST_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct zxArray_tag zxArray;

typedef enum zxComplexity { zxREAL = 0 } zxComplexity;

typedef enum zxClassID {
    zxUNKNOWN_CLASS = 0,
    zxLOGICAL_CLASS = 3,
    zxCHAR_CLASS = 4,
    zxDOUBLE_CLASS = 6,
    zxSINGLE_CLASS = 7,
    zxINT8_CLASS = 8,
    zxUINT8_CLASS = 9,
    zxINT16_CLASS = 10,
    zxUINT16_CLASS = 11,
    zxINT32_CLASS = 12,
    zxUINT32_CLASS = 13,
    zxINT64_CLASS = 14,
    zxUINT64_CLASS = 15
} zxClassID;

#if defined(_WIN32)
#define KAP_HOST_API
#else
#define KAP_HOST_API __attribute__((visibility("default")))
#endif

/* The first element converted to double; 0 for an empty array. */
KAP_HOST_API double zxGetScalar(const zxArray* array);
/* A new array of the same class, shape and contents. */
KAP_HOST_API zxArray* zxDuplicateArray(const zxArray* array);
/* A new real double rows x columns array with every element 0. */
KAP_HOST_API zxArray* zxCreateDoubleMatrix(uint64_t rows, uint64_t columns, zxComplexity complexity);
/* Rows; columns is the product of every dimension after the first. */
KAP_HOST_API uint64_t zxGetM(const zxArray* array);
KAP_HOST_API uint64_t zxGetN(const zxArray* array);
/* The dimension vector: zxGetNumberOfDimensions entries, at least three readable. */
KAP_HOST_API const uint64_t* zxGetDimensions(const zxArray* array);
KAP_HOST_API uint64_t zxGetNumberOfDimensions(const zxArray* array);
KAP_HOST_API uint64_t zxGetNumberOfElements(const zxArray* array);
KAP_HOST_API zxClassID zxGetClassID(const zxArray* array);
/* The first element, of the class's element type. */
KAP_HOST_API void* zxGetData(const zxArray* array);

/*
 * Progress and stop requests: an optional channel from a running call to
 * whoever waits for it.
 *
 * A host may offer the three functions below; a plug-in must still load
 * and run in a host that does not. Plug-ins therefore never call them
 * directly: they go through kap::CallProgress (kap_progress.h), which
 * refers to them weakly and, when the host lacks them or nobody listens to
 * this call, turns every report and every question into nothing.
 *
 * - kapCallCurrent, asked on the thread that entered kapFunction, names the
 *   call. Null means that nobody listens (a host without the channel, or a
 *   caller that asked for neither progress nor stops).
 * - kapCallReportProgress says that `done` units of work out of `total` are
 *   finished. Any thread may report, in any order: the host keeps the
 *   largest `done` it has seen, so a late report of a smaller count from one
 *   worker never moves the progress back. The units are the plug-in's own
 *   (pixels, groups of patches, iterations); the caller sees only done/total.
 *   Reports are cheap (no lock, no call into the caller), so a plug-in may
 *   report once per chunk of parallel work.
 * - kapCallStopRequested, from any thread, is nonzero once the caller wants
 *   the call to end early. The plug-in then stops at its next check point,
 *   leaves its worker threads idle and leaves kapFunction with an exception
 *   whose message is "interrupted". The host frees the outputs the plug-in
 *   had created, as after any exception.
 *
 * A call that is not stopped gives exactly the results it gives without the
 * channel: reports and checks only read and count, they never steer work.
 */
typedef struct kapCall_tag kapCall;

KAP_HOST_API kapCall* kapCallCurrent(void);
KAP_HOST_API void kapCallReportProgress(kapCall* call, uint64_t done, uint64_t total);
KAP_HOST_API int kapCallStopRequested(const kapCall* call);

#ifdef __cplusplus
}
#endif

/* Plug-in side: the entry points every plug-in defines. */
#define KAP_PLUGIN_EXPORT extern "C" __attribute__((visibility("default")))

/* Bit set in the flags that kapfilerequiredapiversion reports. */
#define KAP_REQUIRED_API_FLAGS 0x08000000

#ifdef __cplusplus
extern "C" {
#endif
typedef void (*kapFunctionPtr)(int outputCount, zxArray* outputs[], int inputCount, const zxArray* inputs[]);
typedef void (*kapfilerequiredapiversionPtr)(int32_t* release, int32_t* flags);
#ifdef __cplusplus
}
#endif

#endif /* KAP_HOST_H */
