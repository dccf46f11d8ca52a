/*
 * Declares the C types, constants and entry points through which the GPU layer talks to the WebGPU
 * library. An instance yields an adapter and the adapter a device, both through callbacks; the
 * device makes resources, pipelines and encoders, and finished command buffers go to its queue.
 * Slow operations return a future and report through a callback-info struct, run from
 * wgpuInstanceWaitAny or wgpuInstanceProcessEvents according to its mode. Descriptors are plain
 * structs that can be extended through a linked chain. The asserts at the end compare sizes and
 * offsets, so a changed struct must be changed together with its asserts.
 */
#pragma once
// Our own declarations of the webgpu.h C API exported by libwebgpu_wrapper.so (the Dawn build of
// npm bun-webgpu-linux-x64 0.1.7). No header ships with that library, so this file declares
// exactly what the GPU layer uses, laid out after the library's own debug information. The
// static_asserts below pin every layout we pass across; if the package is ever bumped and a
// struct drifts, the build stops here instead of corrupting memory at run time.
//
// Conventions of this build: WGPUBool is 32 bits, enums are 32 bits, every flag type is 64 bits,
// status enums start at 1, and callback-info structs are passed by value.

#include <cstddef>
#include <cstdint>

extern "C" {

// A C++ bool is one byte, so using it in these structs would change their layout. Conversions to
// and from bool work by the usual zero or non-zero rule.
typedef uint32_t WGPUBool;
typedef uint64_t WGPUFlags;

// Each handle points to its own incomplete type, so the compiler rejects a buffer passed where a
// texture is expected. The objects are reference counted: a handle returned by a create or get
// call carries a reference that the caller gives back with the matching Release function.
typedef struct WGPUAdapterImpl* WGPUAdapter;
typedef struct WGPUBindGroupImpl* WGPUBindGroup;
typedef struct WGPUBindGroupLayoutImpl* WGPUBindGroupLayout;
typedef struct WGPUBufferImpl* WGPUBuffer;
typedef struct WGPUCommandBufferImpl* WGPUCommandBuffer;
typedef struct WGPUCommandEncoderImpl* WGPUCommandEncoder;
typedef struct WGPUComputePassEncoderImpl* WGPUComputePassEncoder;
typedef struct WGPUComputePipelineImpl* WGPUComputePipeline;
typedef struct WGPUDeviceImpl* WGPUDevice;
typedef struct WGPUInstanceImpl* WGPUInstance;
typedef struct WGPUPipelineLayoutImpl* WGPUPipelineLayout;
typedef struct WGPUQuerySetImpl* WGPUQuerySet;
typedef struct WGPUQueueImpl* WGPUQueue;
typedef struct WGPURenderPassEncoderImpl* WGPURenderPassEncoder;
typedef struct WGPURenderPipelineImpl* WGPURenderPipeline;
typedef struct WGPUSamplerImpl* WGPUSampler;
typedef struct WGPUShaderModuleImpl* WGPUShaderModule;
typedef struct WGPUSurfaceImpl* WGPUSurface;
typedef struct WGPUTextureImpl* WGPUTexture;
typedef struct WGPUTextureViewImpl* WGPUTextureView;

// Goes in WGPUStringView::length to have the library find the terminating NUL itself. Code that
// reads a string view must check for this value before using the length as a byte count.
#define WGPU_STRLEN SIZE_MAX
// As a binding or vertex buffer size it means from the offset to the end of the buffer. It is 64
// bits wide, while the mapping calls take a size_t and have their own constant below.
#define WGPU_WHOLE_SIZE UINT64_MAX
#define WGPU_WHOLE_MAP_SIZE SIZE_MAX
// Slice 0 is a real slice, so a zeroed colour attachment does not say "no slice"; a 2D target has
// to set this value.
#define WGPU_DEPTH_SLICE_UNDEFINED UINT32_MAX
// Query index 0 is valid as well, so a pass that writes just one of its two timestamps must put
// this in the other index.
#define WGPU_QUERY_SET_INDEX_UNDEFINED UINT32_MAX
// Asks for every level from the base level on. A zeroed view descriptor asks for zero levels
// instead, which is not valid, so the count has to be set whenever a descriptor is passed.
#define WGPU_MIP_LEVEL_COUNT_UNDEFINED UINT32_MAX
#define WGPU_ARRAY_LAYER_COUNT_UNDEFINED UINT32_MAX

// ---- Enums (32-bit) ----

typedef enum WGPUSType : uint32_t {
    // The tag tells the library which struct a chain node really is, and it reads the memory after
    // the node accordingly. A wrong tag makes it read one struct as another.
    WGPUSType_ShaderSourceWGSL = 2,
    WGPUSType_SurfaceSourceXlibWindow = 6,
    WGPUSType_SurfaceSourceWaylandSurface = 7,
    WGPUSType_SurfaceSourceXCBWindow = 9,
    WGPUSType_DawnTogglesDescriptor = 0x0005000A,
} WGPUSType;

// Both values are non-zero, so compare with WGPUStatus_Success; a bare truth test would accept an
// error.
typedef enum WGPUStatus : uint32_t { WGPUStatus_Success = 1, WGPUStatus_Error = 2 } WGPUStatus;

// TimedOut ends the wait, not the operation. The callback may still run later, so its userdata
// must stay alive after a timeout.
typedef enum WGPUWaitStatus : uint32_t {
    WGPUWaitStatus_Success = 1,
    WGPUWaitStatus_TimedOut = 2,
    WGPUWaitStatus_Error = 3,
} WGPUWaitStatus;

// Decides where a callback may run: inside wgpuInstanceWaitAny, also inside
// wgpuInstanceProcessEvents, or at a moment the library picks. With AllowSpontaneous the callback
// may arrive on another thread, so what it touches needs its own synchronisation.
typedef enum WGPUCallbackMode : uint32_t {
    WGPUCallbackMode_WaitAnyOnly = 1,
    WGPUCallbackMode_AllowProcessEvents = 2,
    WGPUCallbackMode_AllowSpontaneous = 3,
} WGPUCallbackMode;

// The adapter handle is usable on Success alone; for the other values the reason is in the
// message.
typedef enum WGPURequestAdapterStatus : uint32_t {
    WGPURequestAdapterStatus_Success = 1,
    WGPURequestAdapterStatus_CallbackCancelled = 2,
    WGPURequestAdapterStatus_Unavailable = 3,
    WGPURequestAdapterStatus_Error = 4,
} WGPURequestAdapterStatus;

// Error is 3 here but 4 for adapter requests, so the status enums cannot be cast into each other
// or share one check by number.
typedef enum WGPURequestDeviceStatus : uint32_t {
    WGPURequestDeviceStatus_Success = 1,
    WGPURequestDeviceStatus_CallbackCancelled = 2,
    WGPURequestDeviceStatus_Error = 3,
} WGPURequestDeviceStatus;

// Aborted means the buffer was unmapped or destroyed before the mapping finished. The mapped range
// may be read after Success and not otherwise.
typedef enum WGPUMapAsyncStatus : uint32_t {
    WGPUMapAsyncStatus_Success = 1,
    WGPUMapAsyncStatus_CallbackCancelled = 2,
    WGPUMapAsyncStatus_Error = 3,
    WGPUMapAsyncStatus_Aborted = 4,
} WGPUMapAsyncStatus;

// ValidationError points at the descriptor or shader interface; InternalError means the
// implementation could not build a pipeline whose description was valid.
typedef enum WGPUCreatePipelineAsyncStatus : uint32_t {
    WGPUCreatePipelineAsyncStatus_Success = 1,
    WGPUCreatePipelineAsyncStatus_CallbackCancelled = 2,
    WGPUCreatePipelineAsyncStatus_ValidationError = 3,
    WGPUCreatePipelineAsyncStatus_InternalError = 4,
} WGPUCreatePipelineAsyncStatus;

// Tells whether the pop itself worked, not whether an error was caught. That comes in the
// callback's WGPUErrorType, so Success together with NoError is the clean result.
typedef enum WGPUPopErrorScopeStatus : uint32_t {
    WGPUPopErrorScopeStatus_Success = 1,
    WGPUPopErrorScopeStatus_CallbackCancelled = 2,
    WGPUPopErrorScopeStatus_Error = 3,
} WGPUPopErrorScopeStatus;

// Success says the GPU has finished the work submitted before the request, which makes it a way to
// wait for the queue to drain.
typedef enum WGPUQueueWorkDoneStatus : uint32_t {
    WGPUQueueWorkDoneStatus_Success = 1,
    WGPUQueueWorkDoneStatus_CallbackCancelled = 2,
    WGPUQueueWorkDoneStatus_Error = 3,
} WGPUQueueWorkDoneStatus;

typedef enum WGPUCompilationInfoRequestStatus : uint32_t {
    WGPUCompilationInfoRequestStatus_Success = 1,
    WGPUCompilationInfoRequestStatus_CallbackCancelled = 2,
} WGPUCompilationInfoRequestStatus;

// Error messages mean the shader module is unusable; warnings and infos may accompany one that
// works.
typedef enum WGPUCompilationMessageType : uint32_t {
    WGPUCompilationMessageType_Error = 1,
    WGPUCompilationMessageType_Warning = 2,
    WGPUCompilationMessageType_Info = 3,
} WGPUCompilationMessageType;

// NoError is 1, so a test for non-zero would treat a clean scope as a failure.
typedef enum WGPUErrorType : uint32_t {
    WGPUErrorType_NoError = 1,
    WGPUErrorType_Validation = 2,
    WGPUErrorType_OutOfMemory = 3,
    WGPUErrorType_Internal = 4,
    WGPUErrorType_Unknown = 5,
} WGPUErrorType;

// These numbers are one lower than those of the matching WGPUErrorType: Validation is 1 here and 2
// there. Translate by name, not by cast.
typedef enum WGPUErrorFilter : uint32_t {
    WGPUErrorFilter_Validation = 1,
    WGPUErrorFilter_OutOfMemory = 2,
    WGPUErrorFilter_Internal = 3,
} WGPUErrorFilter;

// Destroyed follows from the program's own wgpuDeviceDestroy or from releasing the device, so a
// handler can tell an ordinary shutdown from a real loss.
typedef enum WGPUDeviceLostReason : uint32_t {
    WGPUDeviceLostReason_Unknown = 1,
    WGPUDeviceLostReason_Destroyed = 2,
    WGPUDeviceLostReason_CallbackCancelled = 3,
    WGPUDeviceLostReason_FailedCreation = 4,
} WGPUDeviceLostReason;

// The numbers rise with severity, so a threshold such as `type >= WGPULoggingType_Warning` works.
typedef enum WGPULoggingType : uint32_t {
    WGPULoggingType_Verbose = 1,
    WGPULoggingType_Info = 2,
    WGPULoggingType_Warning = 3,
    WGPULoggingType_Error = 4,
} WGPULoggingType;

// Undefined in the request options leaves the backend open; in WGPUAdapterInfo the same enum
// reports the one chosen.
typedef enum WGPUBackendType : uint32_t {
    WGPUBackendType_Undefined = 0,
    WGPUBackendType_Null = 1,
    WGPUBackendType_WebGPU = 2,
    WGPUBackendType_D3D11 = 3,
    WGPUBackendType_D3D12 = 4,
    WGPUBackendType_Metal = 5,
    WGPUBackendType_Vulkan = 6,
    WGPUBackendType_OpenGL = 7,
    WGPUBackendType_OpenGLES = 8,
} WGPUBackendType;

// CPU marks a software renderer, which matters when picking an adapter for interactive drawing.
typedef enum WGPUAdapterType : uint32_t {
    WGPUAdapterType_DiscreteGPU = 1,
    WGPUAdapterType_IntegratedGPU = 2,
    WGPUAdapterType_CPU = 3,
    WGPUAdapterType_Unknown = 4,
} WGPUAdapterType;

// Compatibility is the reduced feature set for older graphics APIs; Core is full WebGPU.
typedef enum WGPUFeatureLevel : uint32_t {
    WGPUFeatureLevel_Undefined = 0,
    WGPUFeatureLevel_Compatibility = 1,
    WGPUFeatureLevel_Core = 2,
} WGPUFeatureLevel;

// With Undefined as the one named value, the choice between low power and high performance stays
// with the library.
typedef enum WGPUPowerPreference : uint32_t { WGPUPowerPreference_Undefined = 0 } WGPUPowerPreference;

// A feature works only if it is listed in requiredFeatures when the device is requested. Asking
// for one the adapter lacks fails the request, so check wgpuAdapterHasFeature first.
typedef enum WGPUFeatureName : uint32_t {
    WGPUFeatureName_TimestampQuery = 3,
    // Dawn's: every call on the device and its objects takes the device's lock, so other threads
    // may make objects (a guest shader's module) while the frame thread draws.
    WGPUFeatureName_ImplicitDeviceSynchronization = 327684,
} WGPUFeatureName;

// The named values are a subset of the library's formats. The fixed 32-bit underlying type lets
// the enum hold any other number too, so code that reads a format from a surface or texture needs
// a default branch. The Srgb forms convert between linear and sRGB on sampling and drawing; the
// plain Unorm forms pass values through.
typedef enum WGPUTextureFormat : uint32_t {
    WGPUTextureFormat_Undefined = 0,
    WGPUTextureFormat_R8Unorm = 1,
    WGPUTextureFormat_RGBA8Unorm = 18,
    WGPUTextureFormat_RGBA8UnormSrgb = 19,
    WGPUTextureFormat_RGBA8Snorm = 20,
    WGPUTextureFormat_RGBA8Uint = 21,
    WGPUTextureFormat_RGBA8Sint = 22,
    WGPUTextureFormat_BGRA8Unorm = 23,
    WGPUTextureFormat_BGRA8UnormSrgb = 24,
    WGPUTextureFormat_RGB10A2Uint = 25,
    WGPUTextureFormat_RGB10A2Unorm = 26,
    WGPUTextureFormat_RG11B10Ufloat = 27,
    WGPUTextureFormat_RGBA16Float = 34,
    WGPUTextureFormat_RGBA32Float = 35,
    WGPUTextureFormat_RGBA32Uint = 36,
} WGPUTextureFormat;

// Says how the texture is stored; how a shader sees it is the view dimension below, a separate
// enum.
typedef enum WGPUTextureDimension : uint32_t {
    WGPUTextureDimension_Undefined = 0,
    WGPUTextureDimension_1D = 1,
    WGPUTextureDimension_2D = 2,
    WGPUTextureDimension_3D = 3,
} WGPUTextureDimension;

typedef enum WGPUTextureViewDimension : uint32_t {
    WGPUTextureViewDimension_Undefined = 0,
    WGPUTextureViewDimension_2D = 2,
} WGPUTextureViewDimension;

typedef enum WGPUTextureAspect : uint32_t {
    WGPUTextureAspect_Undefined = 0,
    WGPUTextureAspect_All = 1,
} WGPUTextureAspect;

// Zero means that the layout entry is not a texture binding, and Undefined is 1. That is why a
// zeroed WGPUBindGroupLayoutEntry can be completed by filling just one of its four kinds.
typedef enum WGPUTextureSampleType : uint32_t {
    WGPUTextureSampleType_BindingNotUsed = 0,
    WGPUTextureSampleType_Undefined = 1,
    WGPUTextureSampleType_Float = 2,
    WGPUTextureSampleType_UnfilterableFloat = 3,
    WGPUTextureSampleType_Depth = 4,
    WGPUTextureSampleType_Sint = 5,
    WGPUTextureSampleType_Uint = 6,
} WGPUTextureSampleType;

// Zero again marks the kind as absent. Uniform and ReadOnlyStorage buffers may be shared by
// several bindings in one pass, while Storage allows writes and conflicts with other uses of the
// same range.
typedef enum WGPUBufferBindingType : uint32_t {
    WGPUBufferBindingType_BindingNotUsed = 0,
    WGPUBufferBindingType_Undefined = 1,
    WGPUBufferBindingType_Uniform = 2,
    WGPUBufferBindingType_Storage = 3,
    WGPUBufferBindingType_ReadOnlyStorage = 4,
} WGPUBufferBindingType;

// Filtering is required as soon as a sampler has a linear filter, and it can then be paired with
// Float textures but not UnfilterableFloat ones.
typedef enum WGPUSamplerBindingType : uint32_t {
    WGPUSamplerBindingType_BindingNotUsed = 0,
    WGPUSamplerBindingType_Undefined = 1,
    WGPUSamplerBindingType_Filtering = 2,
    WGPUSamplerBindingType_NonFiltering = 3,
} WGPUSamplerBindingType;

// Says what a coordinate outside 0 to 1 reads: with ClampToEdge 1.25 reads the edge texel, with
// Repeat 0.25, with MirrorRepeat 0.75.
typedef enum WGPUAddressMode : uint32_t {
    WGPUAddressMode_Undefined = 0,
    WGPUAddressMode_ClampToEdge = 1,
    WGPUAddressMode_Repeat = 2,
    WGPUAddressMode_MirrorRepeat = 3,
} WGPUAddressMode;

typedef enum WGPUFilterMode : uint32_t {
    WGPUFilterMode_Undefined = 0,
    WGPUFilterMode_Nearest = 1,
    WGPUFilterMode_Linear = 2,
} WGPUFilterMode;

// A separate type from WGPUFilterMode despite equal numbers: it picks between mip levels, not
// between texels of one level.
typedef enum WGPUMipmapFilterMode : uint32_t {
    WGPUMipmapFilterMode_Undefined = 0,
    WGPUMipmapFilterMode_Nearest = 1,
    WGPUMipmapFilterMode_Linear = 2,
} WGPUMipmapFilterMode;

// Undefined makes an ordinary sampler; another value would make it a comparison sampler, which
// needs a different binding type.
typedef enum WGPUCompareFunction : uint32_t {
    WGPUCompareFunction_Undefined = 0,
} WGPUCompareFunction;

typedef enum WGPUStorageTextureAccess : uint32_t {
    WGPUStorageTextureAccess_BindingNotUsed = 0,
    WGPUStorageTextureAccess_WriteOnly = 2,
} WGPUStorageTextureAccess;

// Vertex steps to the next element for each vertex, Instance once per instance. Instance stepping
// lets six vertices draw many rectangles from one record each.
typedef enum WGPUVertexStepMode : uint32_t {
    WGPUVertexStepMode_Undefined = 0,
    WGPUVertexStepMode_Vertex = 1,
    WGPUVertexStepMode_Instance = 2,
} WGPUVertexStepMode;

// Unorm8x4 reads four bytes and hands the shader a vec4 of value / 255, so byte 51 arrives as 0.2.
// The Float32 formats are passed through unchanged.
typedef enum WGPUVertexFormat : uint32_t {
    WGPUVertexFormat_Unorm8x4 = 9,
    WGPUVertexFormat_Float32 = 28,
    WGPUVertexFormat_Float32x2 = 29,
    WGPUVertexFormat_Float32x3 = 30,
    WGPUVertexFormat_Float32x4 = 31,
} WGPUVertexFormat;

typedef enum WGPUPrimitiveTopology : uint32_t { WGPUPrimitiveTopology_TriangleList = 4 } WGPUPrimitiveTopology;
// A pipeline with a list topology leaves its strip index format Undefined; Uint16 and Uint32 name
// the size of one index.
typedef enum WGPUIndexFormat : uint32_t { WGPUIndexFormat_Undefined = 0, WGPUIndexFormat_Uint16 = 1, WGPUIndexFormat_Uint32 = 2 } WGPUIndexFormat;
typedef enum WGPUFrontFace : uint32_t { WGPUFrontFace_CCW = 1, WGPUFrontFace_CW = 2 } WGPUFrontFace;
typedef enum WGPUCullMode : uint32_t { WGPUCullMode_None = 1 } WGPUCullMode;

// The blended colour is src × srcFactor + dst × dstFactor. With One and OneMinusSrcAlpha, a
// premultiplied source of 0.25 at alpha 0.5 over 0.8 gives 0.25 + 0.8 × 0.5 = 0.65.
typedef enum WGPUBlendFactor : uint32_t {
    WGPUBlendFactor_Undefined = 0,
    WGPUBlendFactor_Zero = 1,
    WGPUBlendFactor_One = 2,
    WGPUBlendFactor_Src = 3,
    WGPUBlendFactor_OneMinusSrc = 4,
    WGPUBlendFactor_SrcAlpha = 5,
    WGPUBlendFactor_OneMinusSrcAlpha = 6,
    WGPUBlendFactor_Dst = 7,
    WGPUBlendFactor_OneMinusDst = 8,
    WGPUBlendFactor_DstAlpha = 9,
    WGPUBlendFactor_OneMinusDstAlpha = 10,
} WGPUBlendFactor;

typedef enum WGPUBlendOperation : uint32_t { WGPUBlendOperation_Add = 1 } WGPUBlendOperation;

// Load keeps what the attachment held, which a pass that draws on top of an earlier one needs;
// Clear starts from clearValue.
typedef enum WGPULoadOp : uint32_t { WGPULoadOp_Load = 1, WGPULoadOp_Clear = 2 } WGPULoadOp;
// Discard lets the driver drop the result at the end of the pass, so an attachment read later must
// use Store.
typedef enum WGPUStoreOp : uint32_t { WGPUStoreOp_Store = 1, WGPUStoreOp_Discard = 2 } WGPUStoreOp;
typedef enum WGPUQueryType : uint32_t { WGPUQueryType_Occlusion = 1, WGPUQueryType_Timestamp = 2 } WGPUQueryType;
// False is 0 and Undefined is 2, so a zeroed field says "no", not "unset", unlike most enums here.
typedef enum WGPUOptionalBool : uint32_t { WGPUOptionalBool_False = 0, WGPUOptionalBool_True = 1, WGPUOptionalBool_Undefined = 2 } WGPUOptionalBool;

// Fifo waits for the display and is supported on every surface, which makes it the fallback.
// Mailbox replaces a waiting frame with a newer one; Immediate does not wait and may tear.
typedef enum WGPUPresentMode : uint32_t {
    WGPUPresentMode_Undefined = 0,
    WGPUPresentMode_Fifo = 1,
    WGPUPresentMode_FifoRelaxed = 2,
    WGPUPresentMode_Immediate = 3,
    WGPUPresentMode_Mailbox = 4,
} WGPUPresentMode;

// Sets how the compositor treats the window's alpha. Premultiplied expects colours already
// multiplied by alpha, so it has to agree with the blending that produced the frame.
typedef enum WGPUCompositeAlphaMode : uint32_t {
    WGPUCompositeAlphaMode_Auto = 0,
    WGPUCompositeAlphaMode_Opaque = 1,
    WGPUCompositeAlphaMode_Premultiplied = 2,
    WGPUCompositeAlphaMode_Unpremultiplied = 3,
    WGPUCompositeAlphaMode_Inherit = 4,
} WGPUCompositeAlphaMode;

// ---- Flags (64-bit) ----

typedef WGPUFlags WGPUBufferUsage;
// Usages are bits to be combined with |, and they are fixed when the buffer is made. MapRead goes
// with CopyDst and nothing else, so reading back a storage or query buffer takes a copy into a
// second buffer.
static const WGPUBufferUsage WGPUBufferUsage_MapRead = 0x1;
static const WGPUBufferUsage WGPUBufferUsage_MapWrite = 0x2;
static const WGPUBufferUsage WGPUBufferUsage_CopySrc = 0x4;
static const WGPUBufferUsage WGPUBufferUsage_CopyDst = 0x8;
static const WGPUBufferUsage WGPUBufferUsage_Index = 0x10;
static const WGPUBufferUsage WGPUBufferUsage_Vertex = 0x20;
static const WGPUBufferUsage WGPUBufferUsage_Uniform = 0x40;
static const WGPUBufferUsage WGPUBufferUsage_Storage = 0x80;
// Needed on the destination of wgpuCommandEncoderResolveQuerySet; add CopySrc when the results are
// to be copied on to a mappable buffer.
static const WGPUBufferUsage WGPUBufferUsage_QueryResolve = 0x200;

typedef WGPUFlags WGPUTextureUsage;
static const WGPUTextureUsage WGPUTextureUsage_CopySrc = 0x1;
// Needed for wgpuQueueWriteTexture, which counts as a copy into the texture.
static const WGPUTextureUsage WGPUTextureUsage_CopyDst = 0x2;
static const WGPUTextureUsage WGPUTextureUsage_TextureBinding = 0x4;
static const WGPUTextureUsage WGPUTextureUsage_StorageBinding = 0x8;
static const WGPUTextureUsage WGPUTextureUsage_RenderAttachment = 0x10;

typedef WGPUFlags WGPUShaderStage;
// In a layout entry these name the stages that may read the binding. A shader stage using a
// binding not visible to it makes pipeline creation fail.
static const WGPUShaderStage WGPUShaderStage_None = 0x0;
static const WGPUShaderStage WGPUShaderStage_Vertex = 0x1;
static const WGPUShaderStage WGPUShaderStage_Fragment = 0x2;
static const WGPUShaderStage WGPUShaderStage_Compute = 0x4;

typedef WGPUFlags WGPUMapMode;
static const WGPUMapMode WGPUMapMode_Read = 0x1;

typedef WGPUFlags WGPUColorWriteMask;
static const WGPUColorWriteMask WGPUColorWriteMask_Red = 0x1;
static const WGPUColorWriteMask WGPUColorWriteMask_Green = 0x2;
static const WGPUColorWriteMask WGPUColorWriteMask_Blue = 0x4;
static const WGPUColorWriteMask WGPUColorWriteMask_Alpha = 0x8;
// The four channel bits together, 1 + 2 + 4 + 8 = 15. A zeroed colour target has mask 0 and writes
// no channel, so the mask has to be set explicitly.
static const WGPUColorWriteMask WGPUColorWriteMask_All = 0xF;

// ---- Basic structs ----

typedef struct WGPUStringView {
    // The text need not end in a NUL, so read it by length. Views passed to a callback are valid
    // for the duration of that callback; copy the text to keep it.
    const char* data;
    size_t length;  // WGPU_STRLEN: NUL-terminated
} WGPUStringView;

// The header at the front of every extension struct. The extension holds it as its first member,
// so a pointer to the header is also a pointer to the extension, and sType says which one.
typedef struct WGPUChainedStruct {
    const struct WGPUChainedStruct* next;
    WGPUSType sType;
} WGPUChainedStruct;

// An identifier, not a handle: there is nothing to release, and copies refer to the same
// operation.
typedef struct WGPUFuture {
    uint64_t id;
} WGPUFuture;

// The caller fills in the future and wgpuInstanceWaitAny sets completed, so after waiting on
// several futures each entry must be checked.
typedef struct WGPUFutureWaitInfo {
    WGPUFuture future;
    WGPUBool completed;
} WGPUFutureWaitInfo;

typedef struct WGPUExtent3D {
    uint32_t width;
    uint32_t height;
    // Must be 1 for a plain 2D texture or copy; a zeroed extent describes nothing.
    uint32_t depthOrArrayLayers;
} WGPUExtent3D;

typedef struct WGPUOrigin3D {
    uint32_t x;
    uint32_t y;
    uint32_t z;
} WGPUOrigin3D;

typedef struct WGPUColor {
    // Doubles even for 8-bit targets, making this 32 bytes: the last field of the colour
    // attachment, from offset 40 to 72.
    double r, g, b, a;
} WGPUColor;

// ---- Callbacks ----

typedef void (*WGPURequestAdapterCallback)(WGPURequestAdapterStatus, WGPUAdapter, WGPUStringView message,
                                           void* userdata1, void* userdata2);
// The handle passed on success carries a reference that the receiver now owns. The two userdata
// pointers come back exactly as given, so what they point to must live until the callback has run.
typedef void (*WGPURequestDeviceCallback)(WGPURequestDeviceStatus, WGPUDevice, WGPUStringView message,
                                          void* userdata1, void* userdata2);
typedef void (*WGPUBufferMapCallback)(WGPUMapAsyncStatus, WGPUStringView message, void* userdata1, void* userdata2);
typedef void (*WGPUPopErrorScopeCallback)(WGPUPopErrorScopeStatus, WGPUErrorType, WGPUStringView message,
                                          void* userdata1, void* userdata2);
typedef void (*WGPUCreateRenderPipelineAsyncCallback)(WGPUCreatePipelineAsyncStatus, WGPURenderPipeline,
                                                     WGPUStringView message, void* userdata1, void* userdata2);
typedef void (*WGPUCreateComputePipelineAsyncCallback)(WGPUCreatePipelineAsyncStatus, WGPUComputePipeline,
                                                      WGPUStringView message, void* userdata1, void* userdata2);
typedef void (*WGPUQueueWorkDoneCallback)(WGPUQueueWorkDoneStatus, WGPUStringView message, void* userdata1,
                                          void* userdata2);
// Declared ahead of its definition further down, because the callback type needs just a pointer to
// it.
struct WGPUCompilationInfo;
typedef void (*WGPUCompilationInfoCallback)(WGPUCompilationInfoRequestStatus, const struct WGPUCompilationInfo*,
                                            void* userdata1, void* userdata2);
// Takes a pointer to the device handle rather than the handle itself, and passes no reference to
// release.
typedef void (*WGPUDeviceLostCallback)(const WGPUDevice*, WGPUDeviceLostReason, WGPUStringView message,
                                       void* userdata1, void* userdata2);
// Receives errors that no open error scope caught, and can run many times over the life of the
// device.
typedef void (*WGPUUncapturedErrorCallback)(const WGPUDevice*, WGPUErrorType, WGPUStringView message,
                                            void* userdata1, void* userdata2);
typedef void (*WGPULoggingCallback)(WGPULoggingType, WGPUStringView message, void* userdata1, void* userdata2);

// The structs for one-shot operations share this shape and differ in the callback type alone. The
// mode sits at offset 8, four bytes of padding follow, and the callback comes at 16, which gives
// 40 bytes.
#define WGPU_CALLBACK_INFO(Name, Callback) \
    typedef struct Name {                  \
        WGPUChainedStruct* nextInChain;    \
        WGPUCallbackMode mode;             \
        Callback callback;                 \
        void* userdata1;                   \
        void* userdata2;                   \
    } Name;
// The size of each expansion is the same, since function pointers have equal size here; the
// asserts at the end check a few of them for all.
WGPU_CALLBACK_INFO(WGPURequestAdapterCallbackInfo, WGPURequestAdapterCallback)
WGPU_CALLBACK_INFO(WGPURequestDeviceCallbackInfo, WGPURequestDeviceCallback)
WGPU_CALLBACK_INFO(WGPUBufferMapCallbackInfo, WGPUBufferMapCallback)
WGPU_CALLBACK_INFO(WGPUPopErrorScopeCallbackInfo, WGPUPopErrorScopeCallback)
WGPU_CALLBACK_INFO(WGPUQueueWorkDoneCallbackInfo, WGPUQueueWorkDoneCallback)
WGPU_CALLBACK_INFO(WGPUCompilationInfoCallbackInfo, WGPUCompilationInfoCallback)
WGPU_CALLBACK_INFO(WGPUDeviceLostCallbackInfo, WGPUDeviceLostCallback)
WGPU_CALLBACK_INFO(WGPUCreateRenderPipelineAsyncCallbackInfo, WGPUCreateRenderPipelineAsyncCallback)
WGPU_CALLBACK_INFO(WGPUCreateComputePipelineAsyncCallbackInfo, WGPUCreateComputePipelineAsyncCallback)
#undef WGPU_CALLBACK_INFO

typedef struct WGPUUncapturedErrorCallbackInfo {
    // Has no mode field, because these callbacks do not belong to a future that could be waited
    // on. Without it the struct is 32 bytes instead of 40.
    WGPUChainedStruct* nextInChain;
    WGPUUncapturedErrorCallback callback;
    void* userdata1;
    void* userdata2;
} WGPUUncapturedErrorCallbackInfo;

typedef struct WGPULoggingCallbackInfo {
    WGPUChainedStruct* nextInChain;
    WGPULoggingCallback callback;
    void* userdata1;
    void* userdata2;
} WGPULoggingCallbackInfo;

// ---- Instance, adapter, device ----

typedef struct WGPUInstanceCapabilities {
    WGPUChainedStruct* nextInChain;
    // Must be on for wgpuInstanceWaitAny to accept a non-zero timeout; otherwise it can merely
    // poll.
    WGPUBool timedWaitAnyEnable;
    size_t timedWaitAnyMaxCount;
} WGPUInstanceCapabilities;

typedef struct WGPUInstanceDescriptor {
    const WGPUChainedStruct* nextInChain;
    // Held by value, so its 24 bytes follow the chain pointer and the descriptor is 32 bytes in
    // total.
    WGPUInstanceCapabilities capabilities;
} WGPUInstanceDescriptor;

typedef struct WGPURequestAdapterOptions {
    const WGPUChainedStruct* nextInChain;
    // Zeroing these options gives a valid request with no preferences, since zero is Undefined or
    // false in each field.
    WGPUFeatureLevel featureLevel;
    WGPUPowerPreference powerPreference;
    WGPUBool forceFallbackAdapter;
    WGPUBackendType backendType;
    // Limits the choice to adapters that can present to this surface; null asks for none, as when
    // drawing offscreen.
    WGPUSurface compatibleSurface;
} WGPURequestAdapterOptions;

typedef struct WGPUAdapterInfo {
    // The strings below belong to the library. Once read, pass the struct to
    // wgpuAdapterInfoFreeMembers, and copy any text to be kept before that.
    WGPUChainedStruct* nextInChain;
    WGPUStringView vendor;
    WGPUStringView architecture;
    WGPUStringView device;
    WGPUStringView description;
    WGPUBackendType backendType;
    WGPUAdapterType adapterType;
    uint32_t vendorID;
    uint32_t deviceID;
    uint32_t subgroupMinSize;
    uint32_t subgroupMaxSize;
} WGPUAdapterInfo;

typedef struct WGPULimits {
    // One struct serves both directions: the GetLimits calls fill it, and a device descriptor
    // takes it as the limits to require. A device gets the default limits, not the adapter's best,
    // unless higher ones are requested.
    WGPUChainedStruct* nextInChain;
    uint32_t maxTextureDimension1D;
    uint32_t maxTextureDimension2D;
    uint32_t maxTextureDimension3D;
    uint32_t maxTextureArrayLayers;
    uint32_t maxBindGroups;
    uint32_t maxBindGroupsPlusVertexBuffers;
    uint32_t maxBindingsPerBindGroup;
    uint32_t maxDynamicUniformBuffersPerPipelineLayout;
    uint32_t maxDynamicStorageBuffersPerPipelineLayout;
    uint32_t maxSampledTexturesPerShaderStage;
    uint32_t maxSamplersPerShaderStage;
    uint32_t maxStorageBuffersPerShaderStage;
    uint32_t maxStorageTexturesPerShaderStage;
    uint32_t maxUniformBuffersPerShaderStage;
    uint64_t maxUniformBufferBindingSize;
    uint64_t maxStorageBufferBindingSize;
    // Dynamic uniform offsets must be multiples of this. The default is 256, which is why per-draw
    // uniform slots are commonly spaced 256 bytes apart although their data is smaller.
    uint32_t minUniformBufferOffsetAlignment;
    uint32_t minStorageBufferOffsetAlignment;
    // Four bytes of padding follow, because the 64-bit maxBufferSize needs an 8-byte boundary: 88
    // + 4 = 92 is rounded up to 96.
    uint32_t maxVertexBuffers;
    uint64_t maxBufferSize;
    uint32_t maxVertexAttributes;
    uint32_t maxVertexBufferArrayStride;
    uint32_t maxInterStageShaderVariables;
    uint32_t maxColorAttachments;
    uint32_t maxColorAttachmentBytesPerSample;
    uint32_t maxComputeWorkgroupStorageSize;
    uint32_t maxComputeInvocationsPerWorkgroup;
    uint32_t maxComputeWorkgroupSizeX;
    uint32_t maxComputeWorkgroupSizeY;
    uint32_t maxComputeWorkgroupSizeZ;
    uint32_t maxComputeWorkgroupsPerDimension;
    uint32_t maxImmediateSize;
} WGPULimits;

typedef struct WGPUQueueDescriptor {
    const WGPUChainedStruct* nextInChain;
    WGPUStringView label;
} WGPUQueueDescriptor;

// Dawn's own switches, chained on a device descriptor; names as Dawn spells them.
typedef struct WGPUDawnTogglesDescriptor {
    // The header is embedded, not pointed to, and its sType must be
    // WGPUSType_DawnTogglesDescriptor. The names are NUL-terminated C strings in counted arrays,
    // unlike the string views used elsewhere.
    WGPUChainedStruct chain;
    size_t enabledToggleCount;
    const char* const* enabledToggles;
    size_t disabledToggleCount;
    const char* const* disabledToggles;
} WGPUDawnTogglesDescriptor;
static_assert(sizeof(WGPUDawnTogglesDescriptor) == 48);
static_assert(offsetof(WGPUDawnTogglesDescriptor, enabledToggles) == 24);
static_assert(offsetof(WGPUDawnTogglesDescriptor, disabledToggles) == 40);

typedef struct WGPUDeviceDescriptor {
    const WGPUChainedStruct* nextInChain;
    WGPUStringView label;
    size_t requiredFeatureCount;
    // Points to requiredFeatureCount values that need to stay alive for the request call.
    const WGPUFeatureName* requiredFeatures;
    const WGPULimits* requiredLimits;
    WGPUQueueDescriptor defaultQueue;
    // The device callbacks are part of the descriptor because they cannot be attached once the
    // device exists; the logging callback alone has its own setter.
    WGPUDeviceLostCallbackInfo deviceLostCallbackInfo;
    WGPUUncapturedErrorCallbackInfo uncapturedErrorCallbackInfo;
} WGPUDeviceDescriptor;

// ---- Resources ----

typedef struct WGPUBufferDescriptor {
    const WGPUChainedStruct* nextInChain;
    WGPUStringView label;
    WGPUBufferUsage usage;
    // In bytes. A buffer mapped at creation needs a multiple of 4.
    uint64_t size;
    WGPUBool mappedAtCreation;
} WGPUBufferDescriptor;

typedef struct WGPUTextureDescriptor {
    const WGPUChainedStruct* nextInChain;
    WGPUStringView label;
    WGPUTextureUsage usage;
    WGPUTextureDimension dimension;
    WGPUExtent3D size;
    WGPUTextureFormat format;
    // At least 1, so a zeroed descriptor is not valid as it stands. A full chain has
    // floor(log2(longest side)) + 1 levels, for example 11 for 1024.
    uint32_t mipLevelCount;
    // 1 or 4 in WebGPU; a multisampled texture has one mip level and has to be resolved before
    // ordinary sampling.
    uint32_t sampleCount;
    // Lists extra formats that views may use, such as the Srgb twin of a Unorm texture. Zero
    // allows views in the texture's own format alone.
    size_t viewFormatCount;
    const WGPUTextureFormat* viewFormats;
} WGPUTextureDescriptor;

typedef struct WGPUTextureViewDescriptor {
    const WGPUChainedStruct* nextInChain;
    WGPUStringView label;
    WGPUTextureFormat format;
    WGPUTextureViewDimension dimension;
    uint32_t baseMipLevel;
    uint32_t mipLevelCount;
    uint32_t baseArrayLayer;
    uint32_t arrayLayerCount;
    WGPUTextureAspect aspect;
    // Zero lets the view inherit the texture's usages.
    WGPUTextureUsage usage;
} WGPUTextureViewDescriptor;

typedef struct WGPUQuerySetDescriptor {
    const WGPUChainedStruct* nextInChain;
    WGPUStringView label;
    WGPUQueryType type;
    // Number of queries in the set; a pass that writes both its start and end timestamps uses two.
    uint32_t count;
} WGPUQuerySetDescriptor;

typedef struct WGPUSamplerDescriptor {
    const WGPUChainedStruct* nextInChain;
    WGPUStringView label;
    WGPUAddressMode addressModeU;
    WGPUAddressMode addressModeV;
    WGPUAddressMode addressModeW;
    WGPUFilterMode magFilter;
    WGPUFilterMode minFilter;
    WGPUMipmapFilterMode mipmapFilter;
    // The lod clamps limit which mip levels are read. Zeroing both pins sampling to the base
    // level, so lodMaxClamp must be raised for mipmaps to show.
    float lodMinClamp;
    float lodMaxClamp;
    WGPUCompareFunction compare;
    uint16_t maxAnisotropy;  // 1 for none; above 1 needs every filter linear
} WGPUSamplerDescriptor;

// ---- Shaders ----

typedef struct WGPUShaderModuleDescriptor {
    // The descriptor has no field for source code. A WGPUShaderSourceWGSL must be chained here, or
    // there is nothing to compile.
    const WGPUChainedStruct* nextInChain;
    WGPUStringView label;
} WGPUShaderModuleDescriptor;

typedef struct WGPUShaderSourceWGSL {
    // Set sType to WGPUSType_ShaderSourceWGSL and point the module descriptor's nextInChain at
    // this member.
    WGPUChainedStruct chain;
    WGPUStringView code;
} WGPUShaderSourceWGSL;

typedef struct WGPUCompilationMessage {
    const WGPUChainedStruct* nextInChain;
    WGPUStringView message;
    WGPUCompilationMessageType type;
    // Lines count from 1; 0 means the message belongs to no particular place in the source.
    uint64_t lineNum;
    uint64_t linePos;
    uint64_t offset;
    uint64_t length;
} WGPUCompilationMessage;

typedef struct WGPUCompilationInfo {
    // The messages belong to the library and last as long as the callback they are passed to.
    const WGPUChainedStruct* nextInChain;
    size_t messageCount;
    const WGPUCompilationMessage* messages;
} WGPUCompilationInfo;

// ---- Bind groups and layouts ----

typedef struct WGPUBufferBindingLayout {
    const WGPUChainedStruct* nextInChain;
    WGPUBufferBindingType type;
    // When set, each bind of the group must supply an offset for this entry; offsets are matched
    // to dynamic entries in order of binding number.
    WGPUBool hasDynamicOffset;
    // Zero postpones the size check to each draw or dispatch; a real size lets it happen at
    // pipeline creation.
    uint64_t minBindingSize;
} WGPUBufferBindingLayout;

typedef struct WGPUSamplerBindingLayout {
    const WGPUChainedStruct* nextInChain;
    WGPUSamplerBindingType type;
} WGPUSamplerBindingLayout;

typedef struct WGPUTextureBindingLayout {
    const WGPUChainedStruct* nextInChain;
    WGPUTextureSampleType sampleType;
    WGPUTextureViewDimension viewDimension;
    WGPUBool multisampled;
} WGPUTextureBindingLayout;

typedef struct WGPUStorageTextureBindingLayout {
    // A zeroed access field marks this kind as not used, like the other three kinds in a layout
    // entry.
    const WGPUChainedStruct* nextInChain;
    WGPUStorageTextureAccess access;
    WGPUTextureFormat format;
    WGPUTextureViewDimension viewDimension;
} WGPUStorageTextureBindingLayout;

typedef struct WGPUBindGroupLayoutEntry {
    const WGPUChainedStruct* nextInChain;
    // The @binding number in the shader. The entries need not be in order, but a number may not
    // occur twice.
    uint32_t binding;
    WGPUShaderStage visibility;
    // Zero for a binding that is not an array, so zero-initialised entries describe single
    // resources.
    uint32_t bindingArraySize;
    WGPUBufferBindingLayout buffer;
    WGPUSamplerBindingLayout sampler;
    WGPUTextureBindingLayout texture;
    WGPUStorageTextureBindingLayout storageTexture;
} WGPUBindGroupLayoutEntry;

typedef struct WGPUBindGroupLayoutDescriptor {
    const WGPUChainedStruct* nextInChain;
    WGPUStringView label;
    size_t entryCount;
    const WGPUBindGroupLayoutEntry* entries;
} WGPUBindGroupLayoutDescriptor;

typedef struct WGPUBindGroupEntry {
    const WGPUChainedStruct* nextInChain;
    // Of buffer, sampler and textureView, set the one matching the layout entry of the same
    // binding number and leave the others null.
    uint32_t binding;
    WGPUBuffer buffer;
    uint64_t offset;
    // Counts from offset; with a dynamic offset the whole window moves, so offset + dynamic offset
    // + size must stay inside the buffer.
    uint64_t size;
    WGPUSampler sampler;
    WGPUTextureView textureView;
} WGPUBindGroupEntry;

typedef struct WGPUBindGroupDescriptor {
    const WGPUChainedStruct* nextInChain;
    WGPUStringView label;
    WGPUBindGroupLayout layout;
    size_t entryCount;
    const WGPUBindGroupEntry* entries;
} WGPUBindGroupDescriptor;

typedef struct WGPUPipelineLayoutDescriptor {
    const WGPUChainedStruct* nextInChain;
    WGPUStringView label;
    size_t bindGroupLayoutCount;
    // The index in this array is the @group number. Bind groups set for a pipeline must be made
    // from layouts equivalent to these.
    const WGPUBindGroupLayout* bindGroupLayouts;
    uint32_t immediateSize;
} WGPUPipelineLayoutDescriptor;

// ---- Render pipelines ----

// A pipeline-overridable constant: `override name: f32;` in WGSL, set per pipeline.
typedef struct WGPUConstantEntry {
    const WGPUChainedStruct* nextInChain;
    WGPUStringView key;
    // Passed as a double whatever the override's declared type, then converted to it; the value
    // must fit that type.
    double value;
} WGPUConstantEntry;

typedef struct WGPUVertexAttribute {
    const WGPUChainedStruct* nextInChain;
    WGPUVertexFormat format;
    // Counts from the start of one array element, not from the start of the buffer, and must leave
    // the attribute inside the stride.
    uint64_t offset;
    uint32_t shaderLocation;
} WGPUVertexAttribute;

typedef struct WGPUVertexBufferLayout {
    const WGPUChainedStruct* nextInChain;
    WGPUVertexStepMode stepMode;
    // Bytes from one element to the next, a multiple of 4. Two Float32x2 attributes packed
    // together need 16.
    uint64_t arrayStride;
    size_t attributeCount;
    const WGPUVertexAttribute* attributes;
} WGPUVertexBufferLayout;

typedef struct WGPUVertexState {
    const WGPUChainedStruct* nextInChain;
    WGPUShaderModule module;
    // Name of the @vertex function. One module may hold several entry points, as long as each
    // pipeline names its own.
    WGPUStringView entryPoint;
    size_t constantCount;
    const WGPUConstantEntry* constants;
    size_t bufferCount;
    const WGPUVertexBufferLayout* buffers;
} WGPUVertexState;

typedef struct WGPUPrimitiveState {
    const WGPUChainedStruct* nextInChain;
    WGPUPrimitiveTopology topology;
    // Has a meaning for strip topologies alone, so list pipelines leave it Undefined.
    WGPUIndexFormat stripIndexFormat;
    WGPUFrontFace frontFace;
    WGPUCullMode cullMode;
    WGPUBool unclippedDepth;
} WGPUPrimitiveState;

typedef struct WGPUMultisampleState {
    const WGPUChainedStruct* nextInChain;
    // Must equal the sample count of the attachments. Zeroed fields will not do: one sample needs
    // count 1 and a mask with its bit set.
    uint32_t count;
    uint32_t mask;
    WGPUBool alphaToCoverageEnabled;
} WGPUMultisampleState;

typedef struct WGPUBlendComponent {
    WGPUBlendOperation operation;
    // Both components use the same formula, but colour and alpha may have different factors, so
    // the stored alpha can be controlled apart from the colour.
    WGPUBlendFactor srcFactor;
    WGPUBlendFactor dstFactor;
} WGPUBlendComponent;

typedef struct WGPUBlendState {
    WGPUBlendComponent color;
    WGPUBlendComponent alpha;
} WGPUBlendState;

typedef struct WGPUColorTargetState {
    const WGPUChainedStruct* nextInChain;
    WGPUTextureFormat format;
    // Null turns blending off and overwrites the target. The state is pointed to, so it must still
    // exist when the pipeline is created.
    const WGPUBlendState* blend;
    WGPUColorWriteMask writeMask;
} WGPUColorTargetState;

typedef struct WGPUFragmentState {
    const WGPUChainedStruct* nextInChain;
    WGPUShaderModule module;
    WGPUStringView entryPoint;
    size_t constantCount;
    const WGPUConstantEntry* constants;
    // The position in targets is the @location of the fragment output and the index of the pass's
    // colour attachment.
    size_t targetCount;
    const WGPUColorTargetState* targets;
} WGPUFragmentState;

// Left incomplete because the pipeline descriptor holds just a pointer to it; a pipeline without
// depth testing passes null.
typedef struct WGPUDepthStencilState WGPUDepthStencilState;

typedef struct WGPURenderPipelineDescriptor {
    const WGPUChainedStruct* nextInChain;
    WGPUStringView label;
    // Null asks for a layout derived from the shader. Bind groups of such a layout are not
    // interchangeable between pipelines, so sharing them needs an explicit layout.
    WGPUPipelineLayout layout;
    WGPUVertexState vertex;
    WGPUPrimitiveState primitive;
    const WGPUDepthStencilState* depthStencil;
    WGPUMultisampleState multisample;
    const WGPUFragmentState* fragment;
} WGPURenderPipelineDescriptor;

// ---- Compute pipelines ----

typedef struct WGPUComputeState {
    const WGPUChainedStruct* nextInChain;
    // Held by value in the pipeline descriptor below, since a compute pipeline has exactly one
    // stage.
    WGPUShaderModule module;
    WGPUStringView entryPoint;
    size_t constantCount;
    const WGPUConstantEntry* constants;
} WGPUComputeState;

typedef struct WGPUComputePipelineDescriptor {
    const WGPUChainedStruct* nextInChain;
    WGPUStringView label;
    WGPUPipelineLayout layout;
    WGPUComputeState compute;
} WGPUComputePipelineDescriptor;

// ---- Commands ----

typedef struct WGPUCommandEncoderDescriptor {
    const WGPUChainedStruct* nextInChain;
    WGPUStringView label;
} WGPUCommandEncoderDescriptor;

typedef struct WGPUCommandBufferDescriptor {
    const WGPUChainedStruct* nextInChain;
    WGPUStringView label;
} WGPUCommandBufferDescriptor;

typedef struct WGPURenderPassColorAttachment {
    const WGPUChainedStruct* nextInChain;
    // The view must cover a single mip level and a single layer, which is why drawing into a mip
    // chain takes a view per level.
    WGPUTextureView view;
    uint32_t depthSlice;  // WGPU_DEPTH_SLICE_UNDEFINED for 2D targets
    // Receives the averaged samples of a multisampled view at the end of the pass; null for one
    // sample per pixel.
    WGPUTextureView resolveTarget;
    WGPULoadOp loadOp;
    WGPUStoreOp storeOp;
    WGPUColor clearValue;
} WGPURenderPassColorAttachment;

typedef struct WGPUPassTimestampWrites {
    const WGPUChainedStruct* nextInChain;
    WGPUQuerySet querySet;
    // Indices into querySet for the two timestamps. Either may be WGPU_QUERY_SET_INDEX_UNDEFINED,
    // but they must differ.
    uint32_t beginningOfPassWriteIndex;
    uint32_t endOfPassWriteIndex;
} WGPUPassTimestampWrites;

// Another pointer-only type: passes without depth leave the attachment null.
typedef struct WGPURenderPassDepthStencilAttachment WGPURenderPassDepthStencilAttachment;

typedef struct WGPUComputePassDescriptor {
    const WGPUChainedStruct* nextInChain;
    WGPUStringView label;
    const WGPUPassTimestampWrites* timestampWrites;
} WGPUComputePassDescriptor;

typedef struct WGPURenderPassDescriptor {
    const WGPUChainedStruct* nextInChain;
    WGPUStringView label;
    size_t colorAttachmentCount;
    const WGPURenderPassColorAttachment* colorAttachments;
    // Must be null when the pipelines used in the pass have no depth-stencil state, because pass
    // and pipeline have to agree.
    const WGPURenderPassDepthStencilAttachment* depthStencilAttachment;
    WGPUQuerySet occlusionQuerySet;
    const WGPUPassTimestampWrites* timestampWrites;
} WGPURenderPassDescriptor;

typedef struct WGPUTexelCopyBufferLayout {
    uint64_t offset;
    // For copies between textures and buffers this must be a multiple of 256: 100 RGBA8 pixels
    // take 400 bytes and need rows of 512. wgpuQueueWriteTexture has no such rule, so tightly
    // packed rows can be uploaded directly.
    uint32_t bytesPerRow;
    uint32_t rowsPerImage;
} WGPUTexelCopyBufferLayout;

typedef struct WGPUTexelCopyBufferInfo {
    WGPUTexelCopyBufferLayout layout;
    WGPUBuffer buffer;
} WGPUTexelCopyBufferInfo;

typedef struct WGPUTexelCopyTextureInfo {
    WGPUTexture texture;
    uint32_t mipLevel;
    // Counted in texels of the chosen mip level, not of level 0.
    WGPUOrigin3D origin;
    WGPUTextureAspect aspect;
} WGPUTexelCopyTextureInfo;

// ---- Surfaces ----

typedef struct WGPUSurfaceDescriptor {
    // The window system's own struct, such as WGPUSurfaceSourceXlibWindow, is chained here and
    // says which window to present to.
    const WGPUChainedStruct* nextInChain;
    WGPUStringView label;
} WGPUSurfaceDescriptor;

typedef struct WGPUSurfaceSourceXlibWindow {
    WGPUChainedStruct chain;
    // Typed as void* so that no Xlib header is needed here. The connection and window must outlive
    // the surface.
    void* display;
    uint64_t window;
} WGPUSurfaceSourceXlibWindow;

typedef struct WGPUSurfaceCapabilities {
    // Filled by the library, which owns the arrays; copy the choices out, then call
    // wgpuSurfaceCapabilitiesFreeMembers.
    WGPUChainedStruct* nextInChain;
    WGPUTextureUsage usages;
    size_t formatCount;
    const WGPUTextureFormat* formats;
    size_t presentModeCount;
    const WGPUPresentMode* presentModes;
    size_t alphaModeCount;
    const WGPUCompositeAlphaMode* alphaModes;
} WGPUSurfaceCapabilities;

typedef struct WGPUSurfaceConfiguration {
    const WGPUChainedStruct* nextInChain;
    WGPUDevice device;
    WGPUTextureFormat format;
    WGPUTextureUsage usage;
    // In pixels. After a window resize the surface has to be configured again with the new size.
    uint32_t width;
    uint32_t height;
    size_t viewFormatCount;
    const WGPUTextureFormat* viewFormats;
    WGPUCompositeAlphaMode alphaMode;
    WGPUPresentMode presentMode;
} WGPUSurfaceConfiguration;

// Both Success values deliver a usable texture, Suboptimal hinting that a new configure would fit
// better. Outdated and Lost call for configuring or remaking the surface, while after Timeout the
// frame can simply be skipped.
typedef enum WGPUSurfaceGetCurrentTextureStatus : uint32_t {
    WGPUSurfaceGetCurrentTextureStatus_SuccessOptimal = 1,
    WGPUSurfaceGetCurrentTextureStatus_SuccessSuboptimal = 2,
    WGPUSurfaceGetCurrentTextureStatus_Timeout = 3,
    WGPUSurfaceGetCurrentTextureStatus_Outdated = 4,
    WGPUSurfaceGetCurrentTextureStatus_Lost = 5,
    WGPUSurfaceGetCurrentTextureStatus_Error = 6,
} WGPUSurfaceGetCurrentTextureStatus;

typedef struct WGPUSurfaceTexture {
    WGPUChainedStruct* nextInChain;
    // Comes with a reference for the caller to release, after the frame has been presented.
    WGPUTexture texture;
    WGPUSurfaceGetCurrentTextureStatus status;
} WGPUSurfaceTexture;

// ---- Functions ----

WGPUInstance wgpuCreateInstance(const WGPUInstanceDescriptor*);
WGPUStatus wgpuGetInstanceCapabilities(WGPUInstanceCapabilities*);
WGPUFuture wgpuInstanceRequestAdapter(WGPUInstance, const WGPURequestAdapterOptions*, WGPURequestAdapterCallbackInfo);
// Waits until at least one of the futures completes. The timeout is in nanoseconds, so 5 ms is
// 5,000,000; zero polls and returns at once. Callbacks of completed futures run inside this call,
// on the calling thread.
WGPUWaitStatus wgpuInstanceWaitAny(WGPUInstance, size_t futureCount, WGPUFutureWaitInfo* futures, uint64_t timeoutNS);
// Runs the callbacks that are ready and allowed here, without waiting. Operations in WaitAnyOnly
// mode are not served by it.
void wgpuInstanceProcessEvents(WGPUInstance);
WGPUSurface wgpuInstanceCreateSurface(WGPUInstance, const WGPUSurfaceDescriptor*);
void wgpuInstanceAddRef(WGPUInstance);
void wgpuInstanceRelease(WGPUInstance);

WGPUStatus wgpuAdapterGetInfo(WGPUAdapter, WGPUAdapterInfo*);
// Takes the struct by value and frees the strings inside it, so neither the original nor a copy
// may be read afterwards.
void wgpuAdapterInfoFreeMembers(WGPUAdapterInfo);
WGPUStatus wgpuAdapterGetLimits(WGPUAdapter, WGPULimits*);
WGPUBool wgpuAdapterHasFeature(WGPUAdapter, WGPUFeatureName);
WGPUFuture wgpuAdapterRequestDevice(WGPUAdapter, const WGPUDeviceDescriptor*, WGPURequestDeviceCallbackInfo);
void wgpuAdapterAddRef(WGPUAdapter);
void wgpuAdapterRelease(WGPUAdapter);

WGPUStatus wgpuDeviceGetLimits(WGPUDevice, WGPULimits*);
WGPUBool wgpuDeviceHasFeature(WGPUDevice, WGPUFeatureName);
// Returns a new reference on each call, to be paired with wgpuQueueRelease.
WGPUQueue wgpuDeviceGetQueue(WGPUDevice);
void wgpuDeviceSetLoggingCallback(WGPUDevice, WGPULoggingCallbackInfo);
// Scopes form a stack: each push needs a pop, and an error goes to the innermost scope whose
// filter matches its kind.
void wgpuDevicePushErrorScope(WGPUDevice, WGPUErrorFilter);
WGPUFuture wgpuDevicePopErrorScope(WGPUDevice, WGPUPopErrorScopeCallbackInfo);
// Errors in a descriptor are reported through error scopes or the uncaptured-error callback, not
// by a return code, here and in the other create calls.
WGPUBuffer wgpuDeviceCreateBuffer(WGPUDevice, const WGPUBufferDescriptor*);
WGPUTexture wgpuDeviceCreateTexture(WGPUDevice, const WGPUTextureDescriptor*);
WGPUShaderModule wgpuDeviceCreateShaderModule(WGPUDevice, const WGPUShaderModuleDescriptor*);
WGPUBindGroupLayout wgpuDeviceCreateBindGroupLayout(WGPUDevice, const WGPUBindGroupLayoutDescriptor*);
WGPUBindGroup wgpuDeviceCreateBindGroup(WGPUDevice, const WGPUBindGroupDescriptor*);
WGPUPipelineLayout wgpuDeviceCreatePipelineLayout(WGPUDevice, const WGPUPipelineLayoutDescriptor*);
// The direct form may hold up the calling thread while the shader compiles; the asynchronous form
// below avoids that.
WGPURenderPipeline wgpuDeviceCreateRenderPipeline(WGPUDevice, const WGPURenderPipelineDescriptor*);
// The pipeline arrives through the callback, compiled on Dawn's worker threads.
WGPUFuture wgpuDeviceCreateRenderPipelineAsync(WGPUDevice, const WGPURenderPipelineDescriptor*,
                                               WGPUCreateRenderPipelineAsyncCallbackInfo);
WGPUComputePipeline wgpuDeviceCreateComputePipeline(WGPUDevice, const WGPUComputePipelineDescriptor*);
WGPUFuture wgpuDeviceCreateComputePipelineAsync(WGPUDevice, const WGPUComputePipelineDescriptor*,
                                                WGPUCreateComputePipelineAsyncCallbackInfo);
WGPUCommandEncoder wgpuDeviceCreateCommandEncoder(WGPUDevice, const WGPUCommandEncoderDescriptor*);
WGPUQuerySet wgpuDeviceCreateQuerySet(WGPUDevice, const WGPUQuerySetDescriptor*);
// Ends the device for every holder at once and invalidates its resources. The handle itself still
// has to be released.
void wgpuDeviceDestroy(WGPUDevice);
void wgpuDeviceAddRef(WGPUDevice);
void wgpuDeviceRelease(WGPUDevice);

// A command buffer can be submitted once; drawing the same thing again means recording again.
// Buffers in one call run in array order.
void wgpuQueueSubmit(WGPUQueue, size_t commandCount, const WGPUCommandBuffer* commands);
// The data is copied before the call returns, so the source may be reused at once. Offset and size
// must be multiples of 4.
void wgpuQueueWriteBuffer(WGPUQueue, WGPUBuffer, uint64_t bufferOffset, const void* data, size_t size);
void wgpuQueueWriteTexture(WGPUQueue, const WGPUTexelCopyTextureInfo* destination, const void* data, size_t dataSize,
                           const WGPUTexelCopyBufferLayout* dataLayout, const WGPUExtent3D* writeSize);
// Covers work submitted before this call; anything submitted later is not waited for.
WGPUFuture wgpuQueueOnSubmittedWorkDone(WGPUQueue, WGPUQueueWorkDoneCallbackInfo);
void wgpuQueueRelease(WGPUQueue);

// The offset must be a multiple of 8 and the size a multiple of 4. While mapped or waiting to be
// mapped, the buffer may not be used by submitted work.
WGPUFuture wgpuBufferMapAsync(WGPUBuffer, WGPUMapMode, size_t offset, size_t size, WGPUBufferMapCallbackInfo);
// The pointer lasts until wgpuBufferUnmap or destruction, so copy the data out first.
const void* wgpuBufferGetConstMappedRange(WGPUBuffer, size_t offset, size_t size);
void wgpuBufferUnmap(WGPUBuffer);
uint64_t wgpuBufferGetSize(WGPUBuffer);
// Frees the memory without waiting for the last reference; the handle still needs its Release.
void wgpuBufferDestroy(WGPUBuffer);
void wgpuBufferRelease(WGPUBuffer);

// A null descriptor gives a view of the whole texture in its own format.
WGPUTextureView wgpuTextureCreateView(WGPUTexture, const WGPUTextureViewDescriptor*);
uint32_t wgpuTextureGetWidth(WGPUTexture);
uint32_t wgpuTextureGetHeight(WGPUTexture);
uint32_t wgpuTextureGetMipLevelCount(WGPUTexture);
WGPUTextureFormat wgpuTextureGetFormat(WGPUTexture);
void wgpuTextureDestroy(WGPUTexture);
void wgpuTextureRelease(WGPUTexture);
void wgpuTextureViewRelease(WGPUTextureView);

WGPUFuture wgpuShaderModuleGetCompilationInfo(WGPUShaderModule, WGPUCompilationInfoCallbackInfo);
void wgpuShaderModuleRelease(WGPUShaderModule);
void wgpuBindGroupLayoutRelease(WGPUBindGroupLayout);
void wgpuBindGroupRelease(WGPUBindGroup);
void wgpuPipelineLayoutRelease(WGPUPipelineLayout);
// Lets two owners hold the same pipeline, each ending with its own Release.
void wgpuRenderPipelineAddRef(WGPURenderPipeline);
void wgpuRenderPipelineRelease(WGPURenderPipeline);
void wgpuQuerySetRelease(WGPUQuerySet);
WGPUSampler wgpuDeviceCreateSampler(WGPUDevice, const WGPUSamplerDescriptor*);
void wgpuSamplerRelease(WGPUSampler);

// The encoder is locked while a pass is open, so end the pass before beginning another or
// recording a copy.
WGPURenderPassEncoder wgpuCommandEncoderBeginRenderPass(WGPUCommandEncoder, const WGPURenderPassDescriptor*);
void wgpuCommandEncoderCopyTextureToBuffer(WGPUCommandEncoder, const WGPUTexelCopyTextureInfo* source,
                                           const WGPUTexelCopyBufferInfo* destination, const WGPUExtent3D* copySize);
// Each result is a 64-bit value, and the destination offset must be a multiple of 256. Timestamps
// are in nanoseconds, so a duration is the difference of two of them.
void wgpuCommandEncoderResolveQuerySet(WGPUCommandEncoder, WGPUQuerySet, uint32_t firstQuery, uint32_t queryCount,
                                       WGPUBuffer destination, uint64_t destinationOffset);
void wgpuCommandEncoderCopyBufferToBuffer(WGPUCommandEncoder, WGPUBuffer source, uint64_t sourceOffset,
                                          WGPUBuffer destination, uint64_t destinationOffset, uint64_t size);
// Closes the encoder, which can record nothing more; errors made while recording surface here.
WGPUCommandBuffer wgpuCommandEncoderFinish(WGPUCommandEncoder, const WGPUCommandBufferDescriptor*);
void wgpuCommandEncoderRelease(WGPUCommandEncoder);
void wgpuCommandBufferRelease(WGPUCommandBuffer);

WGPUComputePassEncoder wgpuCommandEncoderBeginComputePass(WGPUCommandEncoder, const WGPUComputePassDescriptor*);
void wgpuComputePassEncoderSetPipeline(WGPUComputePassEncoder, WGPUComputePipeline);
// The offsets array must hold one entry per dynamic binding in the group; pass 0 and null when
// there is none.
void wgpuComputePassEncoderSetBindGroup(WGPUComputePassEncoder, uint32_t groupIndex, WGPUBindGroup,
                                        size_t dynamicOffsetCount, const uint32_t* dynamicOffsets);
// Counts workgroups, not invocations: with @workgroup_size(8, 8), covering 100 × 60 pixels takes
// 13 × 8 groups.
void wgpuComputePassEncoderDispatchWorkgroups(WGPUComputePassEncoder, uint32_t x, uint32_t y, uint32_t z);
// End completes the pass and Release gives back the handle. Both are needed, and End comes first.
void wgpuComputePassEncoderEnd(WGPUComputePassEncoder);
void wgpuComputePassEncoderRelease(WGPUComputePassEncoder);
void wgpuComputePipelineRelease(WGPUComputePipeline);

void wgpuRenderPassEncoderSetPipeline(WGPURenderPassEncoder, WGPURenderPipeline);
void wgpuRenderPassEncoderSetBindGroup(WGPURenderPassEncoder, uint32_t groupIndex, WGPUBindGroup,
                                       size_t dynamicOffsetCount, const uint32_t* dynamicOffsets);
void wgpuRenderPassEncoderSetVertexBuffer(WGPURenderPassEncoder, uint32_t slot, WGPUBuffer, uint64_t offset,
                                          uint64_t size);
// Whole pixels, and the rectangle must lie inside the attachment, so clip it before the call. It
// cuts pixels off, while the viewport below moves and scales the drawing.
void wgpuRenderPassEncoderSetScissorRect(WGPURenderPassEncoder, uint32_t x, uint32_t y, uint32_t width,
                                         uint32_t height);
void wgpuRenderPassEncoderSetViewport(WGPURenderPassEncoder, float x, float y, float width, float height,
                                      float minDepth, float maxDepth);
// Takes no vertex buffer for granted: a shader can build its corners from the vertex index alone.
// firstInstance offsets the reads from instance-stepped buffers.
void wgpuRenderPassEncoderDraw(WGPURenderPassEncoder, uint32_t vertexCount, uint32_t instanceCount,
                               uint32_t firstVertex, uint32_t firstInstance);
void wgpuRenderPassEncoderEnd(WGPURenderPassEncoder);
void wgpuRenderPassEncoderRelease(WGPURenderPassEncoder);

WGPUStatus wgpuSurfaceGetCapabilities(WGPUSurface, WGPUAdapter, WGPUSurfaceCapabilities*);
void wgpuSurfaceCapabilitiesFreeMembers(WGPUSurfaceCapabilities);
// Must come before the first wgpuSurfaceGetCurrentTexture and again when the size, format or
// present mode changes.
void wgpuSurfaceConfigure(WGPUSurface, const WGPUSurfaceConfiguration*);
// Reports through the status field of the struct it fills, so check that before touching the
// texture.
void wgpuSurfaceGetCurrentTexture(WGPUSurface, WGPUSurfaceTexture*);
void wgpuSurfacePresent(WGPUSurface);  // returns nothing in this build
void wgpuSurfaceRelease(WGPUSurface);

}  // extern "C"

// Layouts measured on this exact library.
#define QV_LAYOUT(T, size) static_assert(sizeof(T) == (size), #T " size drifted from libwebgpu_wrapper.so")
// A size check alone misses two fields of equal width that changed places, so the structs with
// easily confused members get offset checks too.
#define QV_FIELD(T, f, off) static_assert(offsetof(T, f) == (off), #T "." #f " offset drifted")
QV_LAYOUT(WGPUStringView, 16);
QV_LAYOUT(WGPUChainedStruct, 16);
QV_FIELD(WGPUChainedStruct, sType, 8);
QV_LAYOUT(WGPUFutureWaitInfo, 16);
QV_FIELD(WGPUFutureWaitInfo, completed, 8);
QV_LAYOUT(WGPURequestAdapterCallbackInfo, 40);
// Checks the padding after mode as well: mode ends at 12, yet the callback must start at 16.
QV_FIELD(WGPURequestAdapterCallbackInfo, mode, 8);
QV_FIELD(WGPURequestAdapterCallbackInfo, callback, 16);
QV_FIELD(WGPURequestAdapterCallbackInfo, userdata2, 32);
QV_LAYOUT(WGPUUncapturedErrorCallbackInfo, 32);
QV_LAYOUT(WGPULoggingCallbackInfo, 32);
QV_LAYOUT(WGPUInstanceCapabilities, 24);
QV_LAYOUT(WGPUInstanceDescriptor, 32);
QV_LAYOUT(WGPURequestAdapterOptions, 32);
QV_FIELD(WGPURequestAdapterOptions, featureLevel, 8);
QV_FIELD(WGPURequestAdapterOptions, powerPreference, 12);
QV_FIELD(WGPURequestAdapterOptions, forceFallbackAdapter, 16);
QV_FIELD(WGPURequestAdapterOptions, backendType, 20);
QV_FIELD(WGPURequestAdapterOptions, compatibleSurface, 24);
QV_LAYOUT(WGPUAdapterInfo, 96);
QV_FIELD(WGPUAdapterInfo, vendor, 8);
QV_FIELD(WGPUAdapterInfo, description, 56);
QV_FIELD(WGPUAdapterInfo, backendType, 72);
QV_FIELD(WGPUAdapterInfo, adapterType, 76);
QV_FIELD(WGPUAdapterInfo, vendorID, 80);
QV_FIELD(WGPUAdapterInfo, deviceID, 84);
QV_FIELD(WGPUAdapterInfo, subgroupMinSize, 88);
QV_FIELD(WGPUAdapterInfo, subgroupMaxSize, 92);
QV_LAYOUT(WGPULimits, 152);
QV_FIELD(WGPULimits, maxTextureDimension2D, 12);
QV_FIELD(WGPULimits, maxUniformBufferBindingSize, 64);
QV_FIELD(WGPULimits, minUniformBufferOffsetAlignment, 80);
QV_FIELD(WGPULimits, maxBufferSize, 96);
// The last field, at 148, ends exactly at the struct's 152 bytes, so a limit added or removed
// before it shows up here.
QV_FIELD(WGPULimits, maxImmediateSize, 148);
QV_LAYOUT(WGPUDeviceDescriptor, 144);
QV_FIELD(WGPUDeviceDescriptor, requiredFeatureCount, 24);
QV_FIELD(WGPUDeviceDescriptor, requiredFeatures, 32);
QV_FIELD(WGPUDeviceDescriptor, requiredLimits, 40);
QV_FIELD(WGPUDeviceDescriptor, defaultQueue, 48);
QV_FIELD(WGPUDeviceDescriptor, deviceLostCallbackInfo, 72);
QV_FIELD(WGPUDeviceDescriptor, uncapturedErrorCallbackInfo, 112);
QV_LAYOUT(WGPUBufferDescriptor, 48);
QV_FIELD(WGPUBufferDescriptor, usage, 24);
QV_FIELD(WGPUBufferDescriptor, size, 32);
QV_FIELD(WGPUBufferDescriptor, mappedAtCreation, 40);
QV_LAYOUT(WGPUTextureDescriptor, 80);
QV_FIELD(WGPUTextureDescriptor, usage, 24);
QV_FIELD(WGPUTextureDescriptor, dimension, 32);
// The three 32-bit extents need just 4-byte alignment, so size starts at 36, directly after the
// dimension, and format follows at 48.
QV_FIELD(WGPUTextureDescriptor, size, 36);
QV_FIELD(WGPUTextureDescriptor, format, 48);
QV_FIELD(WGPUTextureDescriptor, mipLevelCount, 52);
QV_FIELD(WGPUTextureDescriptor, sampleCount, 56);
QV_FIELD(WGPUTextureDescriptor, viewFormatCount, 64);
QV_LAYOUT(WGPUTextureViewDescriptor, 64);
QV_FIELD(WGPUTextureViewDescriptor, usage, 56);
QV_LAYOUT(WGPUBindGroupLayoutEntry, 120);
QV_FIELD(WGPUBindGroupLayoutEntry, binding, 8);
QV_FIELD(WGPUBindGroupLayoutEntry, visibility, 16);
QV_FIELD(WGPUBindGroupLayoutEntry, bindingArraySize, 24);
// The four kinds lie end to end: buffer takes 24 bytes from 32, sampler 16 from 56, texture 24
// from 72 and storageTexture 24 from 96, which makes 120.
QV_FIELD(WGPUBindGroupLayoutEntry, buffer, 32);
QV_FIELD(WGPUBindGroupLayoutEntry, sampler, 56);
QV_FIELD(WGPUBindGroupLayoutEntry, texture, 72);
QV_FIELD(WGPUBindGroupLayoutEntry, storageTexture, 96);
QV_LAYOUT(WGPUSamplerDescriptor, 64);
QV_FIELD(WGPUSamplerDescriptor, addressModeU, 24);
QV_FIELD(WGPUSamplerDescriptor, magFilter, 36);
QV_FIELD(WGPUSamplerDescriptor, mipmapFilter, 44);
QV_FIELD(WGPUSamplerDescriptor, lodMinClamp, 48);
QV_FIELD(WGPUSamplerDescriptor, compare, 56);
// This 16-bit field ends at 62, and two bytes of tail padding bring the struct to 64.
QV_FIELD(WGPUSamplerDescriptor, maxAnisotropy, 60);
QV_LAYOUT(WGPUBindGroupEntry, 56);
QV_FIELD(WGPUBindGroupEntry, buffer, 16);
QV_FIELD(WGPUBindGroupEntry, offset, 24);
QV_FIELD(WGPUBindGroupEntry, size, 32);
QV_FIELD(WGPUBindGroupEntry, sampler, 40);
QV_FIELD(WGPUBindGroupEntry, textureView, 48);
QV_LAYOUT(WGPUPipelineLayoutDescriptor, 48);
QV_FIELD(WGPUPipelineLayoutDescriptor, immediateSize, 40);
QV_LAYOUT(WGPUVertexAttribute, 32);
QV_FIELD(WGPUVertexAttribute, format, 8);
QV_FIELD(WGPUVertexAttribute, offset, 16);
QV_FIELD(WGPUVertexAttribute, shaderLocation, 24);
QV_LAYOUT(WGPUVertexBufferLayout, 40);
QV_FIELD(WGPUVertexBufferLayout, stepMode, 8);
QV_FIELD(WGPUVertexBufferLayout, arrayStride, 16);
QV_FIELD(WGPUVertexBufferLayout, attributeCount, 24);
QV_FIELD(WGPUVertexBufferLayout, attributes, 32);
QV_LAYOUT(WGPUConstantEntry, 32);
QV_FIELD(WGPUConstantEntry, key, 8);
QV_FIELD(WGPUConstantEntry, value, 24);
QV_LAYOUT(WGPUCreateRenderPipelineAsyncCallbackInfo, 40);
QV_FIELD(WGPUCreateRenderPipelineAsyncCallbackInfo, callback, 16);
QV_LAYOUT(WGPUVertexState, 64);
QV_FIELD(WGPUVertexState, module, 8);
QV_FIELD(WGPUVertexState, entryPoint, 16);
QV_FIELD(WGPUVertexState, constantCount, 32);
QV_FIELD(WGPUVertexState, bufferCount, 48);
QV_FIELD(WGPUVertexState, buffers, 56);
QV_LAYOUT(WGPUPrimitiveState, 32);
QV_LAYOUT(WGPUMultisampleState, 24);
QV_LAYOUT(WGPUBlendState, 24);
QV_LAYOUT(WGPUColorTargetState, 32);
QV_FIELD(WGPUColorTargetState, blend, 16);
QV_FIELD(WGPUColorTargetState, writeMask, 24);
QV_LAYOUT(WGPUFragmentState, 64);
// The nested states add up as follows: vertex 64 bytes from 32, primitive 32 from 96, the depth
// pointer at 128, multisample 24 from 136 and the fragment pointer at 160. A change in any nested
// struct therefore shows up here too.
QV_LAYOUT(WGPURenderPipelineDescriptor, 168);
QV_FIELD(WGPURenderPipelineDescriptor, layout, 24);
QV_FIELD(WGPURenderPipelineDescriptor, vertex, 32);
QV_FIELD(WGPURenderPipelineDescriptor, primitive, 96);
QV_FIELD(WGPURenderPipelineDescriptor, depthStencil, 128);
QV_FIELD(WGPURenderPipelineDescriptor, multisample, 136);
QV_FIELD(WGPURenderPipelineDescriptor, fragment, 160);
QV_LAYOUT(WGPUCreateComputePipelineAsyncCallbackInfo, 40);
QV_FIELD(WGPUCreateComputePipelineAsyncCallbackInfo, callback, 16);
QV_LAYOUT(WGPUComputeState, 48);
QV_FIELD(WGPUComputeState, module, 8);
QV_FIELD(WGPUComputeState, entryPoint, 16);
QV_FIELD(WGPUComputeState, constants, 40);
QV_LAYOUT(WGPUComputePipelineDescriptor, 80);
QV_FIELD(WGPUComputePipelineDescriptor, layout, 24);
QV_FIELD(WGPUComputePipelineDescriptor, compute, 32);
QV_LAYOUT(WGPUComputePassDescriptor, 32);
QV_FIELD(WGPUComputePassDescriptor, timestampWrites, 24);
QV_LAYOUT(WGPURenderPassColorAttachment, 72);
QV_FIELD(WGPURenderPassColorAttachment, view, 8);
QV_FIELD(WGPURenderPassColorAttachment, depthSlice, 16);
QV_FIELD(WGPURenderPassColorAttachment, resolveTarget, 24);
QV_FIELD(WGPURenderPassColorAttachment, loadOp, 32);
QV_FIELD(WGPURenderPassColorAttachment, storeOp, 36);
QV_FIELD(WGPURenderPassColorAttachment, clearValue, 40);
QV_LAYOUT(WGPURenderPassDescriptor, 64);
QV_FIELD(WGPURenderPassDescriptor, timestampWrites, 56);
QV_LAYOUT(WGPUPassTimestampWrites, 24);
QV_FIELD(WGPUPassTimestampWrites, querySet, 8);
QV_FIELD(WGPUPassTimestampWrites, beginningOfPassWriteIndex, 16);
QV_FIELD(WGPUPassTimestampWrites, endOfPassWriteIndex, 20);
QV_LAYOUT(WGPUTexelCopyBufferLayout, 16);
QV_LAYOUT(WGPUTexelCopyBufferInfo, 24);
QV_LAYOUT(WGPUTexelCopyTextureInfo, 32);
QV_FIELD(WGPUTexelCopyTextureInfo, mipLevel, 8);
// The origin starts at 12, right after mipLevel, and its three fields end at 24, where the aspect
// follows.
QV_FIELD(WGPUTexelCopyTextureInfo, origin, 12);
QV_FIELD(WGPUTexelCopyTextureInfo, aspect, 24);
QV_LAYOUT(WGPUQuerySetDescriptor, 32);
QV_LAYOUT(WGPUSurfaceConfiguration, 64);
QV_FIELD(WGPUSurfaceConfiguration, device, 8);
QV_FIELD(WGPUSurfaceConfiguration, format, 16);
QV_FIELD(WGPUSurfaceConfiguration, usage, 24);
QV_FIELD(WGPUSurfaceConfiguration, width, 32);
QV_FIELD(WGPUSurfaceConfiguration, height, 36);
QV_FIELD(WGPUSurfaceConfiguration, viewFormatCount, 40);
QV_FIELD(WGPUSurfaceConfiguration, viewFormats, 48);
QV_FIELD(WGPUSurfaceConfiguration, alphaMode, 56);
QV_FIELD(WGPUSurfaceConfiguration, presentMode, 60);
QV_LAYOUT(WGPUSurfaceTexture, 24);
QV_FIELD(WGPUSurfaceTexture, status, 16);
QV_LAYOUT(WGPUSurfaceCapabilities, 64);
QV_FIELD(WGPUSurfaceCapabilities, usages, 8);
QV_FIELD(WGPUSurfaceCapabilities, formatCount, 16);
QV_FIELD(WGPUSurfaceCapabilities, alphaModeCount, 48);
QV_FIELD(WGPUSurfaceCapabilities, alphaModes, 56);
QV_LAYOUT(WGPUSurfaceSourceXlibWindow, 32);
// The size includes four bytes of padding after the 32-bit type, ahead of four 64-bit position
// fields.
QV_LAYOUT(WGPUCompilationMessage, 64);
#undef QV_LAYOUT
#undef QV_FIELD
