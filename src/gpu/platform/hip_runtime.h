// The device runtime the engine calls, under the runtime's own names, with the
// CPU as the device.
//
// Device memory is host memory: anonymous mappings, so a large reservation
// commits nothing until it is touched, against a device capacity that
// hipMemGetInfo reports (TOLVEX_DEVICE_MEM_MB, else physical memory less a
// margin). Pinned host memory is host memory too, registered so that pinned
// and pageable buffers can be told apart.
//
// Streams keep the runtime's ordering rules. By default an operation runs at
// once on the calling thread (a legal serialisation of any stream schedule).
// With TOLVEX_STREAM_ASYNC (any value but "0") every stream has a worker
// thread; events, stream waits and the default stream's legacy
// synchronisation with blocking streams are then honoured for real, so
// missing synchronisation in a caller shows up.
//
// Capture records operations instead of running them: a kernel's arguments,
// its geometry and copy addresses are frozen when recorded, the memory behind
// them is read when the graph replays. Outside capture an asynchronous copy
// from pageable host memory reads its source at the call. A stream that waits
// on an event recorded inside a capture joins it: its operations go into the
// same graph, in enqueue order, and the origin stream must wait on an event
// recorded after its last one before the capture ends (else the capture fails
// with hipErrorStreamCaptureUnjoined). While a capture is in progress,
// synchronisation, synchronous copies and fills, allocation and freeing are
// refused (global mode: on every thread; thread-local mode: on the capturing
// thread) and spoil the capturing thread's capture; default-stream work is
// refused while a blocking stream captures.
//
// Errors: every failing call returns its code and keeps it as the calling
// thread's last error (hipGetLastError returns and clears it). A refused
// kernel launch is also reported by the next synchronising call of the thread
// (stream, event or device synchronisation, a synchronous copy or memset)
// until hipGetLastError clears it, as an asynchronous device fault would be.
#pragma once

#include <cstddef>
#include <cstdint>

enum hipError_t {
  hipSuccess = 0,
  hipErrorInvalidValue = 1,
  hipErrorOutOfMemory = 2,
  hipErrorInvalidConfiguration = 9,
  hipErrorInvalidMemcpyDirection = 21,
  hipErrorInvalidDevice = 101,
  hipErrorInvalidHandle = 400,
  hipErrorIllegalState = 401,
  hipErrorNotReady = 600,
  hipErrorStreamCaptureUnsupported = 900,
  hipErrorStreamCaptureInvalidated = 901,
  hipErrorStreamCaptureUnmatched = 903,
  hipErrorStreamCaptureUnjoined = 904,
  hipErrorStreamCaptureIsolation = 905,
  hipErrorStreamCaptureImplicit = 906,
  hipErrorStreamCaptureWrongThread = 908,
};

enum hipMemcpyKind {
  hipMemcpyHostToHost = 0,
  hipMemcpyHostToDevice = 1,
  hipMemcpyDeviceToHost = 2,
  hipMemcpyDeviceToDevice = 3,
  hipMemcpyDefault = 4,  // direction taken from the pointers
};

enum hipStreamCaptureMode {
  hipStreamCaptureModeGlobal = 0,       // unsafe calls refused on every thread
  hipStreamCaptureModeThreadLocal = 1,  // unsafe calls refused on the capturing thread
  hipStreamCaptureModeRelaxed = 2,      // no call refused
};

enum hipStreamCaptureStatus {
  hipStreamCaptureStatusNone = 0,
  hipStreamCaptureStatusActive = 1,
  hipStreamCaptureStatusInvalidated = 2,
};

constexpr unsigned hipStreamDefault = 0;
constexpr unsigned hipStreamNonBlocking = 1;  // no implicit ordering with the default stream
constexpr unsigned hipEventDefault = 0;
constexpr unsigned hipEventBlockingSync = 1;
constexpr unsigned hipEventDisableTiming = 2;
constexpr unsigned hipHostMallocDefault = 0;

struct tvx_hip_stream;
struct tvx_hip_event;
struct tvx_hip_graph;
struct tvx_hip_graph_exec;
struct tvx_hip_graph_node;
using hipStream_t = tvx_hip_stream*;  // null: the default stream
using hipEvent_t = tvx_hip_event*;
using hipGraph_t = tvx_hip_graph*;
using hipGraphExec_t = tvx_hip_graph_exec*;
using hipGraphNode_t = tvx_hip_graph_node*;

// Errors.
hipError_t hipGetLastError();
hipError_t hipPeekAtLastError();
const char* hipGetErrorString(hipError_t error);
const char* hipGetErrorName(hipError_t error);

// Device selection: there is one device, 0.
hipError_t hipSetDevice(int device);
hipError_t hipGetDevice(int* device);
hipError_t hipGetDeviceCount(int* count);

// Memory.
hipError_t hipMalloc(void** ptr, size_t bytes);
hipError_t hipFree(void* ptr);
hipError_t hipHostMalloc(void** ptr, size_t bytes, unsigned flags = hipHostMallocDefault);
hipError_t hipHostFree(void* ptr);
hipError_t hipHostGetDevicePointer(void** device_ptr, void* host_ptr, unsigned flags);
hipError_t hipMemGetInfo(size_t* free_bytes, size_t* total_bytes);

template <class T>
hipError_t hipMalloc(T** ptr, size_t bytes) {
  return hipMalloc(reinterpret_cast<void**>(ptr), bytes);
}
template <class T>
hipError_t hipHostMalloc(T** ptr, size_t bytes, unsigned flags = hipHostMallocDefault) {
  return hipHostMalloc(reinterpret_cast<void**>(ptr), bytes, flags);
}

// Copies and fills. The synchronous forms run on the default stream and
// return when done; the asynchronous ones are stream operations.
hipError_t hipMemcpy(void* dst, const void* src, size_t bytes, hipMemcpyKind kind);
hipError_t hipMemcpyAsync(void* dst, const void* src, size_t bytes, hipMemcpyKind kind,
                          hipStream_t stream = nullptr);
hipError_t hipMemset(void* dst, int value, size_t bytes);
hipError_t hipMemsetAsync(void* dst, int value, size_t bytes, hipStream_t stream = nullptr);
hipError_t hipMemsetD16(void* dst, unsigned short value, size_t count);
hipError_t hipMemsetD16Async(void* dst, unsigned short value, size_t count,
                             hipStream_t stream = nullptr);
hipError_t hipMemsetD32(void* dst, int value, size_t count);
hipError_t hipMemsetD32Async(void* dst, int value, size_t count, hipStream_t stream = nullptr);

// Device symbols: a table in constant memory is an ordinary namespace-scope
// object here, declared with __constant__ (which marks it for the reader) and
// filled with hipMemcpyToSymbol(HIP_SYMBOL(table), ...); kernel bodies read it
// directly. Copies past the end of the symbol are refused.
#ifndef __constant__
#define __constant__
#endif
#define HIP_SYMBOL(sym) sym

namespace tolvex::platform {
hipError_t copy_to_symbol(void* symbol, size_t symbol_bytes, const void* src, size_t bytes,
                          size_t offset, hipMemcpyKind kind, hipStream_t stream, bool async);
}
template <class T>
hipError_t hipMemcpyToSymbol(T& symbol, const void* src, size_t bytes, size_t offset = 0,
                             hipMemcpyKind kind = hipMemcpyHostToDevice) {
  return tolvex::platform::copy_to_symbol(const_cast<void*>(static_cast<const volatile void*>(&symbol)),
                                          sizeof(T), src, bytes, offset, kind, nullptr, false);
}
template <class T>
hipError_t hipMemcpyToSymbolAsync(T& symbol, const void* src, size_t bytes, size_t offset,
                                  hipMemcpyKind kind, hipStream_t stream = nullptr) {
  return tolvex::platform::copy_to_symbol(const_cast<void*>(static_cast<const volatile void*>(&symbol)),
                                          sizeof(T), src, bytes, offset, kind, stream, true);
}

// Streams.
hipError_t hipStreamCreate(hipStream_t* stream);
hipError_t hipStreamCreateWithFlags(hipStream_t* stream, unsigned flags);
hipError_t hipStreamDestroy(hipStream_t stream);
hipError_t hipStreamSynchronize(hipStream_t stream);
hipError_t hipStreamQuery(hipStream_t stream);
hipError_t hipStreamWaitEvent(hipStream_t stream, hipEvent_t event, unsigned flags = 0);
hipError_t hipDeviceSynchronize();

// Events.
hipError_t hipEventCreate(hipEvent_t* event);
hipError_t hipEventCreateWithFlags(hipEvent_t* event, unsigned flags);
hipError_t hipEventDestroy(hipEvent_t event);
hipError_t hipEventRecord(hipEvent_t event, hipStream_t stream = nullptr);
hipError_t hipEventQuery(hipEvent_t event);
hipError_t hipEventSynchronize(hipEvent_t event);
hipError_t hipEventElapsedTime(float* ms, hipEvent_t start, hipEvent_t stop);

// Graphs.
hipError_t hipStreamBeginCapture(hipStream_t stream, hipStreamCaptureMode mode);
hipError_t hipStreamEndCapture(hipStream_t stream, hipGraph_t* graph);
hipError_t hipStreamIsCapturing(hipStream_t stream, hipStreamCaptureStatus* status);
hipError_t hipGraphInstantiate(hipGraphExec_t* exec, hipGraph_t graph,
                               hipGraphNode_t* error_node = nullptr, char* log = nullptr,
                               size_t log_size = 0);
hipError_t hipGraphLaunch(hipGraphExec_t exec, hipStream_t stream);
hipError_t hipGraphDestroy(hipGraph_t graph);
hipError_t hipGraphExecDestroy(hipGraphExec_t exec);

// What only this CPU layer has.
namespace tolvex::platform {

// Inside a hipMalloc allocation / a hipHostMalloc allocation.
bool is_device_memory(const void* p);
bool is_pinned_host(const void* p);

// A pinned allocation written a little at a time (a sequence's kept head
// rows, a row each step): asks the system for 2 MiB pages over it, so that
// its writes take a page fault once in 512 pages instead of at every page.
// Only a request (transparent huge pages, where the system grants them on
// request): false when p starts no pinned allocation of 2 MiB or more, or the
// system refuses; the memory is the same either way.
bool pinned_large_pages(void* p);

// Device capacity in bytes (what hipMemGetInfo reports as total).
size_t device_capacity();

// The last allocation on this thread that failed with hipErrorOutOfMemory:
// its size, and whether the capacity refused it (TOLVEX_DEVICE_MEM_MB) or
// the system did not give the pages. Zero bytes when none failed.
struct RefusedAlloc {
  size_t bytes = 0;
  bool over_capacity = false;
};
RefusedAlloc last_refused_alloc();
// Whether streams run on worker threads (TOLVEX_STREAM_ASYNC).
bool stream_async();

// Test hooks: replace the capacity (allocations already made stay); switch
// the stream mode after waiting for all queued work.
void set_device_capacity_for_tests(size_t bytes);
void set_stream_async_for_tests(bool on);

}  // namespace tolvex::platform
